#pragma once

#include "models/app_info.h"
#include "models/conversation.h"
#include "models/message.h"
#include "models/user.h"
#include "net/api_client.h"
#include "chat/chat_apps.h"
#include "chat/chat_channels.h"
#include "chat/chat_conversations.h"
#include "chat/chat_groups.h"
#include "chat/chat_users.h"
#include "chat/conversation_list_reader.h"
#include "chat/messages_result.h"
#include "net/request_scope.h"
#include "chat/safety_service.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

class ChatLocalStore;
class ChatOutbox;
class MediaCacheService;
class VoicePlaybackController;
class ConversationTimeline;
class OpenConversations;

// The app's media services a chat session uses; either may be null where
// nothing caches or plays.
struct ChatMediaServices {
    MediaCacheService *cache = nullptr;
    VoicePlaybackController *voice = nullptr;
};

// The one messaging service: the conversation list (mirrored into
// ChatLocalStore) and, per conversation, its one timeline of messages. Lists
// are replaced, never edited in place, so a list handed out earlier stays as
// it was.
// Notifies (changed) only when a peer's presence changes.
// The requests are made by its parts, one per area; a caller takes the part
// it needs. The parts live as long as the service.
class ChatService : public QObject {
    Q_OBJECT
public:
    // The store mirrors the lists on disk; it must outlive the service.
    ChatService(ApiClient *api, ChatLocalStore *store, ChatMediaServices media = {}, QObject *parent = nullptr);

    ApiClient *api() const { return m_api; }
    ChatLocalStore &store() const { return *m_store; }
    MediaCacheService *mediaCache() const { return m_media.cache; }
    // Every send of every conversation goes through it; it outlives screens.
    ChatOutbox &outbox() const { return *m_outbox; }

    // ---- The parts ----
    // A conversation's messages, sends and operations, and starting a chat.
    ChatConversations &conversationOps() { return m_conversationOps; }
    ChatGroups &groups() { return m_groups; }
    ChatChannels &channels() { return m_channels; }
    ChatApps &apps() { return m_apps; }
    ChatUsers &users() { return m_users; }
    // Reports and blocks; they outlive the screen, under ownRequests().
    SafetyService &safety() { return m_safety; }

    const std::optional<QList<Conversation>> &cachedConversations() const { return m_conversations; }
    // The conversation's one list of messages, shown by all its screens;
    // made on first use and kept as long as the service.
    ConversationTimeline &timeline(qint64 conversationId);
    // The conversations a view shows now, one object each, however many
    // views show it; each takes its entry of every new list.
    OpenConversations &openConversations() const { return *m_open; }

    // Tests: called where a conversation list reply is turned into
    // conversations, on whichever thread does it.
    void setListReadProbe(std::function<void()> probe) { m_listReadProbe = std::move(probe); }
    // GET /conversations; keeps and stores the list. A long list is read on
    // a worker thread.
    QCoro::Task<QList<Conversation>> conversations(RequestOwner owner);
    // The service's own scope, as long as the service lives: the owner of
    // requests that must not end with a screen (a change the service may
    // have made, a report), which its parts hand out as well.
    const RequestScope &ownRequests() const { return m_requests; }

    // The conversation's timeline list; none while it has none.
    std::optional<QList<ChatMessage>> cachedMessages(qint64 conversationId) const;
    // The timeline's list, read from the store first when it holds nothing.
    QCoro::Task<std::optional<QList<ChatMessage>>> loadCachedMessagesFromDisk(qint64 conversationId);
    void patchPeerPresence(qint64 conversationId, std::optional<QDateTime> lastSeenAt, bool online, qint64 peerUserId);

    // Once a conversation list of this sign-in has come from the service, or
    // after `limit`, whichever is first.
    QCoro::Task<void> firstListFetched(std::chrono::milliseconds limit);

    // Binds the store to the user and loads what it holds. A different user
    // than the last one starts from empty memory.
    QCoro::Task<void> hydrateFromDisk(qint64 userId);
    // Forgets everything and deletes the chat store, the media cache and the
    // translation choices. Replies still under way are dropped when they
    // arrive.
    QCoro::Task<void> clearLocalCache();

    static constexpr int kPreloadConversations = 6;
    // A long list changes every second or so (presence) and costs tens of
    // megabytes to write (at 20,000 chats over half a second of a core): it
    // goes to the store at most this often, the newest list each time. The
    // store only fills the screen at the next start, until the first reload.
    static constexpr std::chrono::milliseconds kLongListSaveInterval{300000};
    void setLongListSaveInterval(std::chrono::milliseconds interval) { m_longListSaveInterval = interval; }
    // Writes a held list whose save was put off, at once: the client is
    // ending normally, so only a crash can leave an older list stored.
    void storeHeldList();

Q_SIGNALS:
    void changed();
    // The first entries of a long list, read before the rest while no list
    // is held: what a first screen shows. The list itself follows.
    void conversationsHeadRead(const QList<Conversation> &head);
    // A list fetch of this sign-in has given its list.
    void listFetched();

private:
    // Looks at a list reply's first bytes for its head (conversationsHeadRead).
    ApiClient::BodyPeek headPeek();
    void setConversations(QList<Conversation> list);
    void bumpPreview(qint64 conversationId, const ChatMessage &message);
    void resetMemory();

    ApiClient *m_api;
    RequestScope m_requests;
    ChatConversations m_conversationOps;
    ChatGroups m_groups;
    ChatChannels m_channels;
    ChatApps m_apps;
    ChatUsers m_users;
    SafetyService m_safety;
    ChatLocalStore *m_store;
    ChatMediaServices m_media;
    ChatOutbox *m_outbox;
    OpenConversations *m_open;
    std::optional<QList<Conversation>> m_conversations;
    std::optional<QList<Conversation>> m_savedConversations; // the list last written to the store
    void saveConversations(QList<Conversation> list);
    QElapsedTimer m_lastListSave;
    std::chrono::milliseconds m_longListSaveInterval = kLongListSaveInterval;
    QTimer *m_listSaveTimer = nullptr;
    QHash<qint64, ConversationTimeline *> m_timelines;
    std::optional<qint64> m_userId; // the user the memory belongs to, once hydrated
    std::function<void()> m_listReadProbe;
    // Keeps what each entry of the last list reply gave (a worker reads
    // with it); a new one with each session.
    std::shared_ptr<ConversationListReader::ReplyReader> m_listReader;
    // Long lists are read on one thread that stays: the conversations of
    // each reload come from the same allocator arena, where the ones they
    // replace left room, instead of from a different one each time, which
    // grew megabytes of holes with each reload that renewed them all.
    QThreadPool m_listPool;
    // The list held is the one the reader gave for the last reply.
    bool m_heldFromReader = false;
    bool m_listFetched = false; // in this sign-in
    void noteListFetched();
    void forgetListReply();
    // Bumped at sign-out and on a change of user: replies and reads started
    // before drop their result instead of merging it.
    quint64 m_session = 0;
};
