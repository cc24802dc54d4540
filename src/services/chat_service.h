#pragma once

#include "models/conversation.h"
#include "models/message.h"
#include "services/api_client.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <optional>

class ChatLocalStore;

// The reply of one message fetch. Built once, never changed.
struct MessagesResult {
    QList<ChatMessage> messages; // as fetched (placeholders dropped), not the merged cache
    std::optional<bool> peerOnline;
    std::optional<QDateTime> peerLastSeenAt; // local time
    std::optional<QString> peerPresence;
    QList<ReadReceiptMarker> readReceipts;
    bool isGroup = false;
    bool isChannel = false;
    bool canPost = true;
    std::optional<qint64> memberCount;
    bool subscribed = true;
    bool notificationsMuted = false;
    bool incremental = false; // merged into the cache as an incremental update
    bool hasMore = false;
    QList<QJsonObject> reactionUpdates;
    qint64 lastReactionId = 0;
    QList<qint64> deletedIds;
    bool cleared = false;
    qint64 lastDeletionId = 0;

    // Reads a whole reply. Throws TypeError when a list key or a cursor key
    // holds a value of the wrong kind, before anything is merged.
    static MessagesResult fromJson(const QJsonObject &json, bool incremental);
};

// The cursors of a message fetch; 0 means not given.
struct MessageCursors {
    qint64 beforeId = 0;
    qint64 afterId = 0;
    qint64 afterReactionId = 0;
    qint64 afterDeletionId = 0;
};

// The one messaging service: the conversation list and, per conversation,
// the messages seen so far, mirrored into ChatLocalStore. Lists are replaced,
// never edited in place, so a list handed out earlier stays as it was.
// Notifies (changed) only when a peer's presence changes.
class ChatService : public QObject {
    Q_OBJECT
public:
    explicit ChatService(ApiClient *api, QObject *parent = nullptr);

    ApiClient *api() const { return m_api; }
    ChatLocalStore &store() const { return *m_store; }
    const std::optional<QList<Conversation>> &cachedConversations() const { return m_conversations; }
    const QHash<qint64, QList<ChatMessage>> &messageCache() const { return m_messageCache; }

    // GET /conversations; keeps and stores the list.
    QCoro::Task<QList<Conversation>> conversations();
    // GET /conversations/{id}/messages with the cursors, merged into the cache.
    QCoro::Task<MessagesResult> messages(qint64 conversationId, MessageCursors cursors = {});
    // before_id alone wins; after_* only with after_id; none when nothing is set.
    static std::optional<ApiClient::Query> messagesQuery(const MessageCursors &cursors);

    std::optional<QList<ChatMessage>> cachedMessages(qint64 conversationId) const;
    QCoro::Task<std::optional<QList<ChatMessage>>> loadCachedMessagesFromDisk(qint64 conversationId);
    void cacheMessages(qint64 conversationId, const QList<ChatMessage> &messages);
    void upsertCachedMessage(qint64 conversationId, const ChatMessage &message);
    ChatMessage reconcileOptimistic(qint64 conversationId, qint64 tempId, const QString &clientKey,
                                    const ChatMessage &serverMessage);
    QList<ChatMessage> applyDeliveryTicks(qint64 conversationId, const QList<ChatMessage> &messages,
                                          qint64 myUserId, const QList<ReadReceiptMarker> &markers);
    void patchPeerPresence(qint64 conversationId, std::optional<QDateTime> lastSeenAt, bool online,
                           qint64 peerUserId);

    // Binds the store to the user and loads what it holds. A different user
    // than the last one starts from empty memory.
    QCoro::Task<void> hydrateFromDisk(qint64 userId);
    // Forgets everything and deletes the user's store folder. Replies still
    // under way are dropped when they arrive.
    QCoro::Task<void> clearLocalCache();

    static constexpr int kPreloadConversations = 6;

Q_SIGNALS:
    void changed();

private:
    void setConversations(QList<Conversation> list);
    void bumpPreview(qint64 conversationId, const ChatMessage &message);
    void resetMemory();

    ApiClient *m_api;
    ChatLocalStore *m_store;
    std::optional<QList<Conversation>> m_conversations;
    QHash<qint64, QList<ChatMessage>> m_messageCache;
    std::optional<qint64> m_userId; // the user the memory belongs to, once hydrated
    // Bumped at sign-out and on a change of user: replies and reads started
    // before drop their result instead of merging it.
    quint64 m_session = 0;
};
