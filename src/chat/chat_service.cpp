#include "chat/chat_service.h"

#include "chat/chat_local_store.h"
#include "chat/chat_outbox.h"
#include "chat/chat_timeline.h"
#include "chat/conversation_list_reader.h"
#include "chat/conversation_timeline.h"
#include "net/api_exception.h"
#include "net/http_transport.h"
#include "services/media/media_cache_service.h"
#include "chat/open_conversations.h"
#include "services/translation/translate_prefs.h"
#include "utils/frame_marks.h"
#include "utils/json_read.h"
#include "utils/logging.h"
#include "utils/worker_task.h"

#include <QJsonArray>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QtConcurrent>

#include <QCoroFuture>
#include <QCoroSignal>

#include <algorithm>
#include <malloc.h>
#include <thread>

namespace {
constexpr int kTrimAfterListMs = 2000;
// Past a frame's worth of work a list reply is parsed and read on a worker.
constexpr qsizetype kReadAwayBytes = 256 * 1024;
const QString kInvalidConversations = QStringLiteral("Invalid conversations response");

QDateTime sortTime(const Conversation &c)
{
    if (c.updatedAt())
        return *c.updatedAt();
    if (c.latestMessage())
        return c.latestMessage()->createdAt();
    static const QDateTime epoch = QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::LocalTime);
    return epoch;
}

bool sameMillisecond(const std::optional<QDateTime> &a, const std::optional<QDateTime> &b)
{
    if (!a || !b)
        return !a && !b;
    return a->toMSecsSinceEpoch() == b->toMSecsSinceEpoch();
}
} // namespace

ChatService::ChatService(ApiClient *api, ChatLocalStore *store, ChatMediaServices media, QObject *parent)
    : QObject(parent)
    , m_api(api)
    , m_conversationOps(*api, m_requests)
    , m_groups(*api, m_requests)
    , m_channels(*api, m_requests)
    , m_apps(*api, m_requests)
    , m_users(*api)
    , m_safety(*api)
    , m_store(store)
    , m_media(media)
{
    m_listPool.setMaxThreadCount(1);
    m_listPool.setExpiryTimeout(-1);
    m_outbox = new ChatOutbox(
        &m_conversationOps,
        [this](qint64 conversationId) -> ConversationTimeline & { return timeline(conversationId); }, m_media.voice,
        this);
    OpenConversations::Parts open;
    open.timelineOf = [this](qint64 conversationId) -> ConversationTimeline & { return timeline(conversationId); };
    open.outbox = m_outbox;
    open.presence = [this](qint64 conversationId, std::optional<QDateTime> lastSeenAt, bool online, qint64 peer) {
        patchPeerPresence(conversationId, lastSeenAt, online, peer);
    };
    open.listEntry = [this](qint64 conversationId) -> std::optional<Conversation> {
        if (m_conversations) {
            for (const Conversation &c : *m_conversations) {
                if (c.id() == conversationId)
                    return c;
            }
        }
        return std::nullopt;
    };
    m_open = new OpenConversations(std::move(open), this);
}

ApiClient::BodyPeek ChatService::headPeek()
{
    QPointer<ChatService> self(this);
    const quint64 session = m_session;
    auto scan = std::make_shared<ConversationListReader::HeadScan>();
    return [self, session, scan](const QByteArray &soFar) {
        using State = ConversationListReader::HeadScan::State;
        const State state = scan->feed(soFar);
        if (state == State::More)
            return true;
        std::optional<QList<Conversation>> head = scan->head(soFar);
        if (!self || !head || head->isEmpty())
            return false;
        FrameMarks::note("list_head");
        // Out of the transfer's own callback; by then the whole list may be
        // up, and then the head is not wanted.
        QMetaObject::invokeMethod(
            self.data(),
            [self, session, head = std::move(*head)] {
                if (self && session == self->m_session && (!self->m_conversations || self->m_conversations->isEmpty()))
                    Q_EMIT self->conversationsHeadRead(head);
            },
            Qt::QueuedConnection);
        return false;
    };
}

QCoro::Task<QList<Conversation>> ChatService::conversations(RequestOwner owner)
{
    QPointer<ChatService> self(this);
    const quint64 session = m_session;
    const QString path = QStringLiteral("/conversations");
    // Nothing shown yet: the first screen of a long list goes up from the
    // reply's first bytes, while the rest still arrives.
    ApiClient::BodyPeek peek;
    if (!m_conversations || m_conversations->isEmpty())
        peek = headPeek();
    // The list is polled every second and is mostly the same: the same bytes
    // as last time give the list held, untouched and unparsed.
    FrameMarks::note("list_get");
    // A long list read entry by entry tells a same reply itself, in the pass
    // that reads a changed one: the digest would be a second pass over
    // megabytes that change every second or so.
    const bool byReader =
        m_heldFromReader && m_conversations && m_conversations->size() >= ConversationListReader::kReadAwayItems;
    std::optional<ApiClient::Body> changed =
        co_await m_api->getBodyIfChanged(owner, path, std::nullopt, peek, QByteArray(), byReader);
    if (!changed && self && session == m_session && m_conversations) {
        const QList<Conversation> held = *m_conversations;
        noteListFetched();
        co_return held;
    }
    if (!changed) {
        if (!self)
            co_return QList<Conversation>();
        // The same bytes, but the list they gave is gone: read them again.
        m_api->forgetLastReply(path);
        changed = co_await m_api->getBodyIfChanged(owner, path, std::nullopt, peek);
        if (!changed)
            throw CancelledError();
    }
    FrameMarks::note("list_arrived");
    const int status = changed->status;
    const QByteArray contentType = changed->contentType;
    auto bytes = std::make_shared<QByteArray>(std::exchange(changed->body, QByteArray()));
    const std::function<void()> probe = m_listReadProbe;
    if (!m_listReader)
        m_listReader = std::make_shared<ConversationListReader::ReplyReader>();
    const std::shared_ptr<ConversationListReader::ReplyReader> reader = m_listReader;
    // The bytes go as soon as they are read. A reply of the plain form is
    // read entry by entry with no tree of the whole, and the entries that
    // are the same as last time give the conversations they gave then.
    // Only a reply parsed whole, or one whose entries were mostly made anew,
    // leaves megabytes to give back to the system.
    auto leavesHoles = std::make_shared<bool>(false);
    enum class Reading { general, byReader, sameAsReadersLast };
    auto reading = std::make_shared<Reading>(Reading::general);
    const auto readAll = [status, contentType, bytes, probe, reader, leavesHoles, reading](bool parseApart) {
        if (probe)
            probe();
        if (ApiClient::isUtf8JsonSuccess(status, contentType)) {
            const QMutexLocker hold(&reader->lock());
            if (std::optional<QList<Conversation>> read = reader->read(*bytes, QDateTime::currentDateTimeUtc())) {
                *reading = reader->lastUnchanged() ? Reading::sameAsReadersLast : Reading::byReader;
                // Most entries made anew (the signed-in user's presence is in
                // all of them): the ones they replace leave as many holes.
                if (2 * (reader->lastFreshEntries() + reader->lastRenewedEntries()) > read->size())
                    *leavesHoles = true;
                // Its storage serves the next big reply.
                bytes->resize(0);
                return std::move(*read);
            }
        }
        *leavesHoles = true;
        QJsonObject json;
        if (parseApart) {
            // Parsed on a thread of its own, the parsed reply sits in an
            // allocator arena apart from the list read from it, and goes
            // back to the system whole once freed; interleaved with the
            // list, the list's pieces would pin most of its pages.
            std::exception_ptr failure;
            std::thread parse([&] {
                try {
                    json = ApiClient::decodeReply(status, contentType, *bytes);
                } catch (...) {
                    failure = std::current_exception();
                }
                *bytes = QByteArray();
            });
            parse.join();
            if (failure)
                std::rethrow_exception(failure);
        } else {
            json = ApiClient::decodeReply(status, contentType, *bytes);
            *bytes = QByteArray();
        }
        const std::optional<QJsonArray> items = ConversationListReader::listOf(json);
        json = QJsonObject();
        if (!items)
            throw TypeError(kInvalidConversations);
        return ConversationListReader::read(*items);
    };
    QList<Conversation> list;
    if (bytes->size() >= kReadAwayBytes) {
        // On a worker, which then hands what its parse left in the
        // allocator's free lists back to the system: a list reloaded every
        // second would otherwise keep megabytes per reload.
        std::function<QList<Conversation>()> away = [readAll, leavesHoles] {
            QList<Conversation> out = readAll(true);
            if (*leavesHoles)
                malloc_trim(0);
            return out;
        };
        list = co_await onWorker(away, &m_listPool);
    } else {
        list = readAll(false);
    }
    // A reply for a session that has ended must not bring its list back.
    if (!self || session != m_session)
        co_return list;
    HttpTransport::instance().keepSpare(std::exchange(*bytes, QByteArray()));
    m_api->keepReply(*changed);
    const bool wasFromReader = std::exchange(m_heldFromReader, *reading != Reading::general);
    if (byReader && *reading == Reading::sameAsReadersLast && wasFromReader && m_conversations) {
        // The same bytes in each entry as last time: the list held, as for a
        // reply with the same digest.
        const QList<Conversation> held = *m_conversations;
        noteListFetched();
        co_return held;
    }
    FrameMarks::note("list_read");
    const bool longList = list.size() >= ConversationListReader::kReadAwayItems;
    setConversations(list);
    if (longList && *leavesHoles) {
        // The list replaced goes once the screens have taken the new one,
        // and the store encodes the new one meanwhile: what both leave free
        // goes back to the system after, or a few reloads of a long list
        // keep hundreds of megabytes of holes.
        QTimer::singleShot(kTrimAfterListMs, this, [] { (void)QtConcurrent::run([] { malloc_trim(0); }); });
    }
    noteListFetched();
    co_return list;
}

// The list held differs from the service's last reply (an edit made here):
// the next reply, the same or not, is read and given.
void ChatService::forgetListReply()
{
    m_api->forgetLastReply(QStringLiteral("/conversations"));
    m_heldFromReader = false;
}

void ChatService::noteListFetched()
{
    m_listFetched = true;
    Q_EMIT listFetched();
}

QCoro::Task<void> ChatService::firstListFetched(std::chrono::milliseconds limit)
{
    if (m_listFetched)
        co_return;
    co_await qCoro(this, &ChatService::listFetched, limit);
}

ConversationTimeline &ChatService::timeline(qint64 conversationId)
{
    ConversationTimeline *&t = m_timelines[conversationId];
    if (!t) {
        QPointer<ChatService> self(this);
        const auto preview = [self, conversationId](const ChatMessage &m) {
            if (self)
                self->bumpPreview(conversationId, m);
        };
        const ConversationTimeline::Fetch fetch = [self](qint64 conv, MessageCursors cursors,
                                                         RequestOwner owner) -> QCoro::Task<MessagesResult> {
            if (!self)
                throw CancelledError();
            return self->m_conversationOps.messages(owner, conv, cursors);
        };
        t = new ConversationTimeline(m_store, conversationId, preview, fetch, this);
    }
    return *t;
}

std::optional<QList<ChatMessage>> ChatService::cachedMessages(qint64 conversationId) const
{
    const ConversationTimeline *t = m_timelines.value(conversationId);
    if (!t || !t->known())
        return std::nullopt;
    return t->messages();
}

QCoro::Task<std::optional<QList<ChatMessage>>> ChatService::loadCachedMessagesFromDisk(qint64 conversationId)
{
    QPointer<ChatService> self(this);
    const quint64 session = m_session;
    const std::optional<qint64> me = m_userId;
    co_await timeline(conversationId).loadFromStore(me);
    if (!self || session != m_session)
        co_return std::nullopt;
    co_return cachedMessages(conversationId);
}

void ChatService::bumpPreview(qint64 conversationId, const ChatMessage &message)
{
    if (!m_conversations)
        return;
    // The held list differs from the service's now: the next reply is read.
    forgetListReply();
    QList<Conversation> list = *m_conversations;
    const auto found =
        std::find_if(list.begin(), list.end(), [&](const Conversation &c) { return c.id() == conversationId; });
    if (found == list.end())
        return;
    ConversationChanges changes;
    changes.latestMessage = message;
    changes.updatedAt = message.createdAt();
    changes.unreadCount = 0;
    *found = found->copyWith(changes);
    std::stable_sort(list.begin(), list.end(),
                     [](const Conversation &a, const Conversation &b) { return sortTime(a) > sortTime(b); });
    setConversations(list);
}

void ChatService::setConversations(QList<Conversation> list)
{
    m_conversations = list;
    m_open->applyList(*m_conversations);
    // The list is fetched every second; an unchanged one is not written again.
    if (m_savedConversations && *m_savedConversations == list)
        return;
    const bool longList = list.size() >= ConversationListReader::kReadAwayItems;
    if (longList && m_lastListSave.isValid() && !m_lastListSave.hasExpired(m_longListSaveInterval.count())) {
        if (!m_listSaveTimer) {
            m_listSaveTimer = new QTimer(this);
            m_listSaveTimer->setSingleShot(true);
            connect(m_listSaveTimer, &QTimer::timeout, this, [this] {
                if (m_conversations && !(m_savedConversations && *m_savedConversations == *m_conversations))
                    saveConversations(*m_conversations);
            });
        }
        if (!m_listSaveTimer->isActive())
            m_listSaveTimer->start(std::max<qint64>(0, m_longListSaveInterval.count() - m_lastListSave.elapsed()));
        // The save to come writes whatever is held then. Kept, the list
        // written last would hold a second copy of every entry changed since:
        // of all of them once the signed-in user's presence changes.
        m_savedConversations.reset();
        return;
    }
    saveConversations(std::move(list));
}

void ChatService::storeHeldList()
{
    if (!m_listSaveTimer || !m_listSaveTimer->isActive() || !m_conversations)
        return;
    m_listSaveTimer->stop();
    m_savedConversations = *m_conversations;
    m_lastListSave.start();
    m_store->saveConversationsNow(*m_conversations);
}

void ChatService::saveConversations(QList<Conversation> list)
{
    if (m_listSaveTimer)
        m_listSaveTimer->stop();
    m_savedConversations = list;
    m_lastListSave.start();
    m_store->saveConversations(std::move(list));
}

void ChatService::patchPeerPresence(qint64 conversationId, std::optional<QDateTime> lastSeenAt, bool online,
                                    qint64 peerUserId)
{
    if (!m_conversations)
        return;
    QList<Conversation> list = *m_conversations;
    const auto found =
        std::find_if(list.begin(), list.end(), [&](const Conversation &c) { return c.id() == conversationId; });
    if (found == list.end() || found->isRoom())
        return;

    // With no time given the stored one stays, so only the flag can differ.
    const auto timeDiffers = [&](const std::optional<QDateTime> &current) {
        return lastSeenAt && !sameMillisecond(current, lastSeenAt);
    };
    bool memberChanged = false;
    QList<User> users = found->users();
    for (User &u : users) {
        if (u.id() != peerUserId)
            continue;
        if (u.isOnline() == online && !timeDiffers(u.lastSeenAt()))
            continue;
        UserChanges changes;
        changes.isOnline = online;
        changes.lastSeenAt = lastSeenAt;
        u = u.copyWith(changes);
        memberChanged = true;
    }
    if (found->peerOnline() == online && !timeDiffers(found->peerLastSeenAt()) && !memberChanged)
        return;

    forgetListReply();
    ConversationChanges changes;
    changes.users = users;
    changes.peerOnline = online;
    changes.peerLastSeenAt = lastSeenAt;
    *found = found->copyWith(changes);
    setConversations(list);
    Q_EMIT changed();
}

void ChatService::resetMemory()
{
    forgetListReply();
    m_outbox->forgetAll();
    m_conversations.reset();
    m_savedConversations.reset();
    m_listReader.reset();
    if (HttpTransport *transport = HttpTransport::made())
        transport->dropSpare();
    m_listFetched = false;
    m_lastListSave.invalidate();
    if (m_listSaveTimer)
        m_listSaveTimer->stop();
    // Screens may still hold their timeline; it empties instead of going.
    for (ConversationTimeline *t : std::as_const(m_timelines)) {
        t->reset();
        Q_EMIT t->changed();
    }
    ++m_session;
}

QCoro::Task<void> ChatService::hydrateFromDisk(qint64 userId)
{
    QPointer<ChatService> self(this);
    if (m_userId && *m_userId != userId)
        resetMemory();
    m_userId = userId;
    const quint64 session = m_session;

    const std::optional<qint64> bind = userId;
    co_await m_store->bindUser(bind);
    if (!self || session != m_session)
        co_return;
    std::optional<QList<Conversation>> stored;
    if (m_listSaveTimer && m_listSaveTimer->isActive() && m_conversations) {
        // The same user again while a put-off save waits: the list held is
        // newer than the store's. It is written now, and it stays.
        saveConversations(*m_conversations);
        stored = m_conversations;
    } else {
        stored = co_await m_store->loadConversations();
    }
    if (!self || session != m_session || !stored || stored->isEmpty())
        co_return;
    m_conversations = *stored;
    m_open->applyList(*m_conversations);
    if (stored->size() >= ConversationListReader::kReadAwayItems) {
        // What the store holds counts as the last write of a long list: the
        // first reload after start changes it, and writing 20,000 chats
        // costs most of a second of a core.
        m_savedConversations = *stored;
        m_lastListSave.start();
    }

    const int count = std::min<qsizetype>(kPreloadConversations, stored->size());
    for (int i = 0; i < count; ++i) {
        const qint64 id = stored->at(i).id();
        try {
            const std::optional<qint64> me = userId;
            co_await timeline(id).loadFromStore(me);
        } catch (const std::exception &) {
            qCDebug(lcStore) << "Chat preload skipped a conversation:" << id;
        }
        if (!self || session != m_session)
            co_return;
    }
}

QCoro::Task<void> ChatService::clearLocalCache()
{
    QPointer<ChatService> self(this);
    resetMemory();
    m_userId.reset();
    // Nothing of the signed-out user stays on disk: chats, media, choices.
    TranslatePrefs::forget();
    co_await m_store->clearAll();
    if (!self)
        co_return;
    if (m_media.cache)
        co_await m_media.cache->clearAll();
}
