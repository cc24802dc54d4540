#pragma once

#include "models/message.h"

#include <QList>
#include <QObject>

#include <optional>

class ChatService;
struct MessagesResult;

// The messages of one conversation as its screens show them, kept by the
// chat service so that every screen of the conversation (and one opened
// again) shows one list. Load replies, sends and edits are applied here by
// the rules of ChatTimeline; screens observe changed() and forward input.
// While no screen observes it, the service's cache is what changes, so the
// first screen to observe it again starts from the cache.
class ConversationTimeline : public QObject {
    Q_OBJECT
public:
    ConversationTimeline(ChatService *chat, qint64 conversationId, QObject *parent = nullptr);

    qint64 conversationId() const { return m_conversationId; }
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

    // A screen starts or stops showing the conversation. The first one
    // starts from the cache, for `me`'s cursor.
    void observe(std::optional<qint64> me);
    void release();
    // The disk's copy, when nothing is shown yet; false when it was not taken.
    bool seedIfEmpty(const QList<ChatMessage> &list, std::optional<qint64> me);
    // Back to nothing shown (sign-out, another user).
    void reset();

    // Cursors of a reply, before its messages are applied.
    void noteCursors(const MessagesResult &r);
    // New messages, deletions, "cleared", reactions and receipts of an
    // incremental reply; the new messages it brought (none when nothing changed).
    struct Change {
        QList<ChatMessage> fresh;
        bool changed = false;
    };
    Change applyIncremental(const MessagesResult &r, std::optional<qint64> me, bool channel);
    // A full page over what is shown; newer confirmed sends stay.
    void applyFullPage(const MessagesResult &r, std::optional<qint64> me, bool channel);
    // Older history in front; false when the page was empty (no more).
    bool applyOlder(const MessagesResult &r);

    // ---- Edits of what is shown ----
    void setMessages(QList<ChatMessage> list);
    void addLocal(const ChatMessage &local);
    // The service's copy of a send in place of its local copies, once.
    void showConfirmed(qint64 localId, const ChatMessage &confirmed, const QString &clientKey);
    // Marks local copies failed; the last one marked, none when none was left.
    std::optional<ChatMessage> markFailed(qint64 localId, const QString &clientKey);
    // Applies `changes` to the unconfirmed copies with this id or key; false when there are none.
    bool changeLocalCopies(qint64 localId, const QString &clientKey, const ChatMessageChanges &changes);
    void setReactions(qint64 messageId, const QList<MessageReactionGroup> &groups);
    // Removes these ids; the removed messages (no change signal when none).
    QList<ChatMessage> takeIds(const QSet<qint64> &ids);
    // Puts messages back in id order, here and in the cache (a deletion the
    // service refused).
    void restore(const QList<ChatMessage> &restored);

Q_SIGNALS:
    void changed();

private:
    void seedFetchCursor(std::optional<qint64> me);
    void noteFetched(const QList<ChatMessage> &fetched);

    ChatService *m_chat;
    const qint64 m_conversationId;
    int m_observers = 0;
    QList<ChatMessage> m_messages;
    QList<ReadReceiptMarker> m_receipts;
    qint64 m_reactionCursor = 0;
    qint64 m_deletionCursor = 0;
    qint64 m_fetchCursor = 0;
    bool m_hasMore = true;
};
