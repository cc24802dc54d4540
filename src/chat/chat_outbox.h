#pragma once

#include "models/message.h"
#include "models/user.h"
#include "net/request_scope.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class ConversationTimeline;
class MessageSender;
class VoicePlaybackController;
class ScopedTempFile;

// One message the user sends, of any kind.
struct OutboxSend {
    enum class Kind { Text, Attachment, Voice, Location };
    Kind kind = Kind::Text;
    qint64 conversationId = 0;
    QString body; // the text, or an upload's caption
    // Uploads: what is read, how it is named and what kind of message it becomes.
    std::optional<QString> filePath;
    std::optional<QByteArray> bytes;
    QString fileName;
    QString mime;
    QString type; // "image", "file", "video" or "voice"
    std::optional<qint64> size;
    std::chrono::milliseconds duration{0};
    // Location.
    double latitude = 0;
    double longitude = 0;
    double accuracy = 0;
    // A text resent after an unlock replaces this earlier failed copy.
    qint64 supersedes = 0;
    // Our temporary copy the upload reads; it goes when the send is settled.
    std::shared_ptr<ScopedTempFile> tempCopy;
};

// How one delivery ended.
struct OutboxOutcome {
    qint64 localId = 0;
    QString clientKey;
    std::optional<ChatMessage> sent; // the service's copy, as the timeline now holds it
    QString failure;                 // why not, when not sent
    bool chatLocked = false;
    bool refused = false;     // the service answered with a refusal
    bool shownFailed = false; // a copy on the conversation's timeline now shows the failure
};

// The one send path of every conversation. It keeps each send until it is
// settled, sends, shows upload progress and settles the conversation's
// timeline (which the store writes behind): the service's copy in place of
// the local one, or the local one marked failed, written once. It lives with
// the chat service, so a send outlives the screen it came from and ends the
// same way whether a screen still shows it or not. It is fed only by a
// conversation's own send, which puts the optimistic copy on its timeline.
// A failed send stays here for "Retry" while the conversation is shown.
class ChatOutbox : public QObject {
    Q_OBJECT
public:
    // Whether some view shows the conversation now.
    using ShownOf = std::function<bool(qint64 conversationId)>;

    // Both must outlive the outbox.
    // `voice` (may be null) learns which message a sent voice note became.
    ChatOutbox(MessageSender *sender, ShownOf shown, VoicePlaybackController *voice, QObject *parent = nullptr);
    ~ChatOutbox() override;

    // Keeps a send by `me` and gives its optimistic copy for the timeline;
    // for a location only its key (it is shown once the service has it).
    ChatMessage add(OutboxSend send, const User &me);
    // A failed text copy shown by a screen opened after its send, so "Retry"
    // can send it again under its key.
    void adoptFailedText(const ChatMessage &failed, const QString &clientKey);
    // Sends (again) what is kept under the key and settles `timeline`, the
    // conversation's; a retry's copy shows pending again on the timeline,
    // the store learns only the outcome. With `holdLocked`, a copy refused
    // by a locked chat stays pending on the timeline while the caller asks
    // for the PIN; showFailed() ends that, as does hidden().
    QCoro::Task<OutboxOutcome> deliver(QString clientKey, ConversationTimeline &timeline, bool holdLocked = false);
    // Marks the timeline's copies of a send failed; false when none was left.
    bool showFailed(ConversationTimeline &timeline, qint64 localId, const QString &clientKey);

    bool has(const QString &clientKey) const { return m_entries.contains(clientKey); }
    std::optional<OutboxSend> send(const QString &clientKey) const;
    // The keys of one conversation's sends of a kind, oldest first.
    QList<QString> keys(qint64 conversationId, OutboxSend::Kind kind) const;
    bool inFlight(const QString &clientKey) const;

    // The timeline's conversation is no longer shown: nobody can press
    // "Retry", so a failed send leaves only its failed copy on it.
    void hidden(ConversationTimeline &timeline);

    // Sign-out or another user: everything kept goes, and replies still under
    // way no longer touch a timeline.
    void forgetAll();

    // A new local message id: minus the time in microseconds, never repeated.
    static qint64 nextLocalId();
    // Whether a progress report is drawn after `last` was.
    static bool progressStepShows(double last, double p);
    static constexpr double kProgressStep = 0.02;

private:
    struct Entry {
        OutboxSend send;
        std::optional<ChatMessage> local;
        bool inFlight = false;
        quint64 order = 0;
    };
    QCoro::Task<ChatMessage> request(OutboxSend send, qint64 localId, QString clientKey,
                                     QPointer<ConversationTimeline> timeline);
    void settleFailed(const QString &clientKey, bool held);

    MessageSender *m_sender;
    ShownOf m_shown;
    VoicePlaybackController *m_voice;
    // Every send belongs to the outbox: none is cancelled while it lives.
    RequestScope m_requests;
    QHash<QString, Entry> m_entries;
    // Failed copies a screen holds pending while it asks for the PIN, by
    // key: their conversation and local id.
    QHash<QString, std::pair<qint64, qint64>> m_held;
    quint64 m_generation = 0;
    quint64 m_order = 0;
};
