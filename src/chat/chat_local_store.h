#pragma once

#include "models/conversation.h"
#include "models/message.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <QCoroTask>

class QIODevice;

#include <functional>
#include <memory>
#include <optional>

class QThreadPool;

// The signed-in user's conversation list and the recent messages of each
// conversation on disk, so screens have something to show before the service
// answers. A cache only: writes and reads swallow their failures (a read
// gives none), only binding to the user's folder reports one.
//
// All file work runs on one worker thread in the order it was started, so a
// write never overtakes an earlier one, and the folder deletion of clearAll
// runs after the writes already under way. Each file is written to a
// temporary file and renamed into place; writes of one file that pile up
// while one is running collapse into the newest.
class ChatLocalStore : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxMessages = 400;

    static ChatLocalStore &instance();

    explicit ChatLocalStore(QObject *parent = nullptr);
    ~ChatLocalStore() override;

    // Stands in for the application data folder (tests, benchmarks). Empty
    // goes back to the platform's.
    void setRootFolder(const QString &path);
    // Stands in for the documents folder where older versions kept the store
    // (removed by clearAll). Unset while a root stand-in is set: not touched.
    void setLegacyRootFolder(const QString &path);

    // Binds the store to a user's folder (creating it, readable by the user
    // only), or unbinds it with none. Throws AppError when there is no
    // application data folder or the folder can't be created.
    QCoro::Task<void> bindUser(std::optional<qint64> userId);
    QCoro::Task<void> saveConversations(QList<Conversation> conversations);
    // Keeps only the last kMaxMessages of the list.
    QCoro::Task<void> saveMessages(qint64 conversationId, QList<ChatMessage> messages);
    QCoro::Task<std::optional<QList<Conversation>>> loadConversations();
    QCoro::Task<std::optional<QList<ChatMessage>>> loadMessages(qint64 conversationId);
    // Deletes the folders of every user (and the store an older version left
    // in the documents folder) and unbinds the store, so a write that comes
    // in late (a reply after sign-out) can't bring a folder back.
    QCoro::Task<void> clearAll();
    // Completes once every write started so far is on disk (or dropped).
    QCoro::Task<void> flush();
    // Writes the list at once, on this thread, after what the worker is
    // writing: for a client that is ending, whose event loop has stopped.
    // A write of the list still waiting its turn is dropped (it is older).
    bool saveConversationsNow(const QList<Conversation> &conversations);

    std::optional<qint64> userId() const { return m_userId; }
    std::optional<QString> folder() const { return m_folder; }

    // The file formats, for the worker and for benchmarks.
    static QByteArray encodeConversations(const QList<Conversation> &conversations);
    // The same text written out as it is made, a piece at a time: a list of
    // thousands is never held encoded whole. False when a write fails.
    static bool writeConversations(const QList<Conversation> &conversations, QIODevice &out);
    static QByteArray encodeMessages(const QList<ChatMessage> &messages);
    static std::optional<QList<Conversation>> decodeConversations(const QByteArray &bytes);
    static std::optional<QList<ChatMessage>> decodeMessages(const QByteArray &bytes);
    // Writes via a temporary file and a rename; false on any failure.
    static bool writeFileAtomically(const QString &path, const QByteArray &bytes);
    using Writer = std::function<bool(QIODevice &)>;
    static bool writeFileAtomically(const QString &path, const Writer &write);

Q_SIGNALS:
    // A write of a conversation's messages was asked for (before any collapse).
    void messagesSaveRequested(qint64 conversationId);

private:
    struct FileSlot {
        bool running = false;
        Writer pending; // the newest write not yet started
        quint64 generation = 0;
    };

    QString rootFolder() const;
    std::optional<QString> storeFolder() const;
    std::optional<QString> legacyStoreFolder() const;
    std::optional<QString> folderPathFor(qint64 userId) const;
    QCoro::Task<std::optional<QString>> resolveFolder();
    QCoro::Task<void> enqueueWrite(QString fileName, Writer writer);
    QCoro::Task<void> drain(QString path);
    bool anyWriteBusy() const;

    template <typename T>
    QCoro::Task<std::optional<QList<T>>> load(QString fileName, std::optional<QList<T>> (*decode)(const QByteArray &));

    QThreadPool *m_pool = nullptr;
    QString m_rootOverride;
    QString m_legacyOverride;
    std::optional<qint64> m_userId;
    std::optional<QString> m_folder;
    // Bumped by every bind and clear: work started under an older binding
    // drops its result.
    quint64 m_generation = 0;
    QHash<QString, FileSlot> m_slots;
};
