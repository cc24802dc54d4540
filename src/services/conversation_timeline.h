#pragma once

#include "models/message.h"
#include "services/messages_result.h"

#include <QList>
#include <QObject>
#include <QSet>

#include <QCoroTask>

#include <functional>
#include <optional>

class ChatLocalStore;

// The one list of messages of one conversation: what its screens show, and
// what the local store keeps (written behind every change; the store
// collapses writes that pile up). Kept by the chat service, so every screen
// of the conversation (and one opened again) shows one list. Load replies,
// sends and edits are merged here by the rules of ChatTimeline, once.
class ConversationTimeline : public QObject {
    Q_OBJECT
public:
    // Told of each message a fetch or a send brings (the conversation
    // list's preview follows it).
    using MessageNote = std::function<void(const ChatMessage &)>;

    ConversationTimeline(ChatLocalStore *store, qint64 conversationId, MessageNote onMessage,
                         QObject *parent = nullptr);

    qint64 conversationId() const { return m_conversationId; }
    // Whether the conversation has a list yet (fetched, read from the store
    // or written by a send); none before.
    bool known() const { return m_known; }
    const QList<ChatMessage> &messages() const { return m_messages; }
    const QList<ReadReceiptMarker> &receipts() const { return m_receipts; }
    qint64 reactionCursor() const { return m_reactionCursor; }
    qint64 deletionCursor() const { return m_deletionCursor; }
    // The after_id of the next incremental load: the newest id the service
    // returned in a fetch (own sends do not move it).
    qint64 fetchCursor() const { return m_fetchCursor; }
    bool hasMore() const { return m_hasMore; }
    bool hasServerMessages() const;
    // The oldest service id shown; 0 for none.
    qint64 oldestServerId() const;
    int observers() const { return m_observers; }

    // A screen starts or stops showing the conversation (counted).
    void observe(std::optional<qint64> me);
    void release();
    // The store's copy, when nothing is held yet; false when none was taken.
    QCoro::Task<bool> loadFromStore(std::optional<qint64> me);
    // Back to nothing held (sign-out, another user); work under way drops
    // its result.
    void reset();

    // How one reply changed the list.
    struct Change {
        QList<ChatMessage> fresh; // new messages of an incremental reply
        bool changed = false;
    };
    // Merges one fetch reply by its mode: older history in front, new
    // messages and changes, or a full page over what is held (local copies
    // the outbox still sends or has marked failed stay).
    Change apply(const MessagesResult &r, std::optional<qint64> me, bool channel);

    // ---- Edits ----
    void setMessages(QList<ChatMessage> list);
    void addLocal(const ChatMessage &local);
    // The service's copy of a send in place of its local copies, once.
    void confirm(qint64 localId, const ChatMessage &confirmed, const QString &clientKey);
    // Marks local copies failed; the last one marked, none when none was left.
    std::optional<ChatMessage> markFailed(qint64 localId, const QString &clientKey);
    // Applies `changes` to the unconfirmed copies with this id or key (upload
    // progress, a retry pending again; the store keeps the outcome only);
    // false when there are none.
    bool changeLocalCopies(qint64 localId, const QString &clientKey, const ChatMessageChanges &changes);
    void removeLocal(qint64 localId);
    void setReactions(qint64 messageId, const QList<MessageReactionGroup> &groups);
    // Removes these ids; the removed messages (no change signal when none).
    QList<ChatMessage> takeIds(const QSet<qint64> &ids);
    // Puts messages back in id order (a deletion the service refused).
    void restore(const QList<ChatMessage> &restored);

Q_SIGNALS:
    void changed();

private:
    void commit(QList<ChatMessage> list, bool store = true);
    void seedFetchCursor(std::optional<qint64> me);
    void noteFetched(const QList<ChatMessage> &fetched);
    Change applyIncremental(const MessagesResult &r, std::optional<qint64> me, bool channel);
    void applyFullPage(const MessagesResult &r, std::optional<qint64> me, bool channel);
    bool applyOlder(const MessagesResult &r);

    ChatLocalStore *m_store;
    const qint64 m_conversationId;
    MessageNote m_onMessage;
    int m_observers = 0;
    bool m_known = false;
    // Bumped by reset: a store read started before drops its result.
    quint64 m_generation = 0;
    QList<ChatMessage> m_messages;
    QList<ReadReceiptMarker> m_receipts;
    qint64 m_reactionCursor = 0;
    qint64 m_deletionCursor = 0;
    qint64 m_fetchCursor = 0;
    bool m_hasMore = true;
};
