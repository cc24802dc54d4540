#pragma once

#include "models/message.h"
#include "net/api_exception.h"
#include "chat/messages_result.h"
#include "net/request_scope.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class ChatLocalStore;
class QTimer;
class ServiceReach;

// The one list of messages of one conversation: what its screens show, and
// what the local store keeps (written behind every change; the store
// collapses writes that pile up). Kept by the chat service, so every screen
// of the conversation (and one opened again) shows one list. Load replies,
// sends and edits are merged here by the rules of ChatTimeline, once.
// Loading lives here too: one load at a time, the cursors, and the poll,
// which runs while at least one screen that wants it observes the
// conversation, however many screens show it.
class ConversationTimeline : public QObject {
    Q_OBJECT
public:
    // Told of each message a fetch or a send brings (the conversation
    // list's preview follows it).
    using MessageNote = std::function<void(const ChatMessage &)>;
    // One message fetch; the request goes when `owner` does.
    using Fetch =
        std::function<QCoro::Task<MessagesResult>(qint64 conversationId, MessageCursors cursors, RequestOwner owner)>;

    static constexpr int kPollIntervalMs = 500;
    // A load without an answer this long shows the service as out of reach.
    static constexpr int kStallMs = 1000;
    // A poll's load without an answer this long is given up for a new one on
    // a new connection (a cut connection's request waits out its whole time
    // limit otherwise, so the service's return went unseen for as long); the
    // wait doubles with each one given up, up to the longest.
    static constexpr int kGiveUpMs = 5000;
    static constexpr int kGiveUpMaxMs = 20000;

    ConversationTimeline(ChatLocalStore *store, qint64 conversationId, MessageNote onMessage, Fetch fetch = {},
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

    // A screen starts or stops showing the conversation (counted), for the
    // user `me`; `poll` counts it among those that want the poll. The last
    // one to go ends the poll and the loads under way.
    void observe(std::optional<qint64> me, bool channel = false, bool poll = false);
    void release(bool poll = false);
    bool polling() const;
    // The poll's interval (kPollIntervalMs unless tests shorten it).
    void setPollInterval(std::chrono::milliseconds interval);
    // Ticks do nothing while paused (a screen asks for the chat's PIN); counted.
    void pausePolling();
    void resumePolling();

    // Why a load failed.
    struct LoadFailure {
        std::optional<ApiException> api; // the service's refusal
        QString text;
    };
    struct LoadOutcome {
        bool ran = false; // false when another load was under way
        std::optional<LoadFailure> failure;
    };
    // A load merged here; a call made while one runs returns at once.
    // Silent loads fetch only changes once service messages are held.
    QCoro::Task<LoadOutcome> load(bool silent);
    // The page before the oldest service message; false when refused (one
    // runs, none is older) or it failed.
    QCoro::Task<bool> loadOlder();
    bool loading() const { return m_loading; }
    bool loadingOlder() const { return m_loadingOlder; }
    // Whether the conversation's loads reach the service.
    const ServiceReach &reach() const { return *m_reach; }
    // True while a reply is merged (before replied() tells what it did).
    bool applying() const { return m_applying; }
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
    // The list changed: messages came, went or moved.
    void changed();
    // Messages changed in place (status, upload progress, reactions), the
    // list's order and keys as they were; `updated` are their new copies.
    void messagesUpdated(const QList<ChatMessage> &updated);
    // A load's reply was merged (not older history); every observer learns it.
    void replied(const MessagesResult &reply, const ConversationTimeline::Change &change, bool silent);
    void loadFailed(const ConversationTimeline::LoadFailure &failure, bool silent);
    // Each tick of the poll, before its load.
    void pollTick();

private:
    void commit(QList<ChatMessage> list, bool store = true);
    void commitInPlace(QList<ChatMessage> list, const QList<ChatMessage> &updated, bool store = true);
    void seedFetchCursor(std::optional<qint64> me);
    void noteFetched(const QList<ChatMessage> &fetched);
    Change applyIncremental(const MessagesResult &r, std::optional<qint64> me, bool channel);
    // False when the list stays as it was.
    bool applyFullPage(const MessagesResult &r, std::optional<qint64> me, bool channel);
    bool applyOlder(const MessagesResult &r);
    void updatePoll();
    // One fetch, owned by the loads' owner.
    QCoro::Task<MessagesResult> fetchOwned(MessageCursors cursors);
    // Ends the loads under way; their results no longer count.
    void dropLoads();
    void giveUpStalledLoad();

    ChatLocalStore *m_store;
    const qint64 m_conversationId;
    MessageNote m_onMessage;
    Fetch m_fetch;
    int m_observers = 0;
    int m_pollers = 0;
    int m_pollPauses = 0;
    QTimer *m_poll = nullptr;
    std::chrono::milliseconds m_pollInterval{kPollIntervalMs};
    std::optional<qint64> m_me;
    bool m_channel = false;
    bool m_loading = false;
    bool m_loadingOlder = false;
    bool m_applying = false;
    // Owns the requests under way: it goes with the last observer, and the
    // loads it owned no longer count.
    RequestScope m_loads;
    quint64 m_loadGeneration = 0;
    ServiceReach *m_reach;
    QTimer *m_giveUp;
    int m_giveUpMs = kGiveUpMs;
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
