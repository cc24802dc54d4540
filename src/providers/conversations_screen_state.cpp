/*
 * Keeps the inbox's conversations and works out what its body shows for the chosen tab and search
 * text. start() takes the cached list, then reads the disk and loads from the service; afterwards
 * a repeating timer runs tick(), which reloads silently unless a reload is running or the backoff
 * asks for a pause. Reloads are numbered, so an older reply cannot replace a newer list or undo a
 * change made through editEntry(). Silent reloads also hand new messages to the notifier and let
 * call messages trigger the check for a ringing call. Coroutines that use the state after waiting
 * check a QPointer to it first.
 */
#include "providers/conversations_screen_state.h"

#include <algorithm>

#include "providers/auth_provider.h"
#include "providers/call_provider.h"
#include "net/api_exception.h"
#include "net/service_reach.h"
#include "chat/chat_service.h"
#include "services/notifications/notification_service.h"
#include "call/webrtc_call_controller.h"
#include "utils/logging.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QSet>
#include <QTimer>

#include <exception>
#include <limits>

QString inboxTabText(InboxTab tab)
{
    switch (tab) {
    case InboxTab::chats: return QStringLiteral("InboxTab.chats");
    case InboxTab::groups: return QStringLiteral("InboxTab.groups");
    case InboxTab::channels: return QStringLiteral("InboxTab.channels");
    case InboxTab::apps: return QStringLiteral("InboxTab.apps");
    }
    // Reached only for a value outside the four cases, which gives a null string.
    return {};
}

// Without a service the functions stay empty, so they must be tested before each call. The lambdas
// hold the plain pointer, and the service has to outlive their use.
ConversationNotifier ConversationNotifier::of(NotificationService *service)
{
    ConversationNotifier n;
    if (!service)
        return n;
    n.setActiveConversation = [service](std::optional<qint64> id) { service->setActiveConversation(id); };
    n.seedConversation = [service](qint64 conversationId, std::optional<qint64> messageId) {
        service->seedConversation(conversationId, messageId);
    };
    n.notifyNewMessage = [service](QString bodyPreview, qint64 conversationId, qint64 messageId,
                                   std::optional<qint64> myUserId, QString title, qint64 senderUserId) {
        return service->notifyNewMessage(bodyPreview, conversationId, messageId, myUserId, title, senderUserId);
    };
    return n;
}

ConversationsScreenState::ConversationsScreenState(ChatService *chat, AuthProvider *auth, CallProvider *calls,
                                                   NotificationService *notifications, QObject *parent)
    : QObject(parent)
    , m_chat(chat)
    , m_auth(auth)
    , m_calls(calls)
    , m_notifier(ConversationNotifier::of(notifications))
    , m_reloadTimer(new QTimer(this))
    , m_searchDebounce(new QTimer(this))
    , m_pauseEnd(new QTimer(this))
    , m_reach(new ServiceReach(kReachStall, this))
    , m_giveUp(new QTimer(this))
{
    m_giveUp->setSingleShot(true);
    // Cancels a silent reload that got no answer in time, which lets tick() start another. The
    // allowed wait doubles each time up to kGiveUpMax, giving a slow connection longer on the next
    // try; an answer sets it back to kGiveUp.
    connect(m_giveUp, &QTimer::timeout, this, [this] {
        if (m_reloadsRunning == 0)
            return;
        qCDebug(lcChat) << "The list's reload had no answer in" << m_giveUpAfter.count() << "ms; asking again";
        m_giveUpAfter = std::min(2 * m_giveUpAfter, kGiveUpMax);
        m_reloads.cancelAll();
    });
    connect(m_reach, &ServiceReach::changed, this, &ConversationsScreenState::rebuild);
    m_reloadTimer->setInterval(kReloadInterval);
    connect(m_reloadTimer, &QTimer::timeout, this, &ConversationsScreenState::tick);
    m_pauseEnd->setSingleShot(true);
    // A coarse timer may fire a little early. tick() would then find the backoff not yet due and
    // leave the reload to the next periodic tick.
    m_pauseEnd->setTimerType(Qt::PreciseTimer);
    connect(m_pauseEnd, &QTimer::timeout, this, &ConversationsScreenState::tick);
    m_searchDebounce->setSingleShot(true);
    connect(m_searchDebounce, &QTimer::timeout, this, [this] { fetchSearchUsers(m_pendingQuery); });
    // A call message in the list may be a call ringing here: check at once
    // instead of waiting for the next poll.
    if (calls) {
        // The function may be called after the provider is gone; the QPointer turns that call into
        // nothing.
        QPointer<CallProvider> provider(calls);
        m_checkIncoming = [provider] {
            if (provider)
                provider->coordinator().checkIncoming();
        };
    }
}

ConversationsScreenState::~ConversationsScreenState()
{
    // The end leaves the notification side's active conversation alone.
    m_reloadTimer->stop();
    m_searchDebounce->stop();
    m_pauseEnd->stop();
    // Cut here because QObject drops its connections only after this class's members are
    // destroyed, and a signal in between would run slots on them.
    if (m_chat)
        disconnect(m_chat, nullptr, this, nullptr);
}

// The three values follow the interval: 1000 ms gives 1000, 2000 and 3000.
PollBackoff ConversationsScreenState::reloadBackoff(std::chrono::milliseconds interval)
{
    const qint64 tick = interval.count();
    return PollBackoff(tick, 2 * tick, 3 * tick);
}

void ConversationsScreenState::setReloadInterval(std::chrono::milliseconds interval)
{
    m_reloadTimer->setInterval(interval);
    // A new backoff replaces the old one, so a pause earned under the former interval does not
    // carry over.
    m_reloadBackoff = reloadBackoff(interval);
}

// Tells the backoff how a reload went and sets the timer for the end of the pause it asks for.
// Without that timer the reload would wait for the periodic tick after the pause. The pause is
// capped because QTimer takes an int.
void ConversationsScreenState::reloadEnded(bool ok, qint64 startMs)
{
    m_reloadBackoff.ended(ok, startMs, QDeadlineTimer::current().deadline());
    if (m_reloadBackoff.pauseMs() > 0)
        m_pauseEnd->start(int(std::min<qint64>(m_reloadBackoff.pauseMs(), std::numeric_limits<int>::max())));
    else
        m_pauseEnd->stop();
}

// Runs once; later calls return at the guard, so the signals are not connected twice. They are
// connected before the disk read and the load begin, so nothing those emit is missed.
void ConversationsScreenState::start()
{
    if (m_started)
        return;
    m_started = true;
    if (m_notifier.setActiveConversation)
        m_notifier.setActiveConversation(std::nullopt);
    connect(m_chat, &ChatService::changed, this, &ConversationsScreenState::syncPresenceFromCache);
    connect(m_chat, &ChatService::conversationsHeadRead, this, [this](const QList<Conversation> &head) {
        // The head only bridges the time until a list is there. load() clears it when it takes
        // over a reply.
        if (!m_conversations.isEmpty())
            return;
        m_head = head;
        rebuild();
    });

    const std::optional<QList<Conversation>> &cached = m_chat->cachedConversations();
    if (cached && !cached->isEmpty()) {
        m_conversations = *cached;
        m_loading = false;
    }
    // Not awaited: the disk read and the load run side by side, and hydrate() steps back if the
    // load fills the list first.
    if (const std::optional<qint64> id = myUserId())
        hydrate(*id);
    if (m_auth)
        m_auth->refreshMe();
    // With cached rows on screen the first load is silent, so neither a loading state nor an error
    // takes their place.
    load(!m_conversations.isEmpty());
    m_reloadTimer->start();
    rebuild();
}

std::optional<qint64> ConversationsScreenState::myUserId() const
{
    if (!m_auth || !m_auth->user())
        return std::nullopt;
    return m_auth->user()->id();
}

std::optional<User> ConversationsScreenState::me() const
{
    if (!m_auth)
        return std::nullopt;
    return m_auth->user();
}

// True from a keystroke that leads to a user search until the delay has passed; from then on
// m_searching tells that the search is running.
bool ConversationsScreenState::searchPending() const
{
    return m_searchDebounce->isActive();
}

QCoro::Task<void> ConversationsScreenState::hydrate(qint64 userId)
{
    QPointer<ConversationsScreenState> self(this);
    QPointer<ChatService> chat(m_chat);
    try {
        co_await chat->hydrateFromDisk(userId);
    } catch (const std::exception &e) {
        qCDebug(lcChat) << "Home hydration failed:" << e.what();
    }
    if (!self || !chat)
        co_return;
    const std::optional<QList<Conversation>> &list = chat->cachedConversations();
    // The list on disk may be older than one already loaded, so it is used only while there is
    // none.
    if (list && !list->isEmpty() && m_conversations.isEmpty()) {
        m_conversations = *list;
        m_loading = false;
        rebuild();
    }
}

// Both the periodic timer and the end of a pause come here. Before start() the periodic timer is
// not running, and nothing is loaded.
void ConversationsScreenState::tick()
{
    // The end of a pause only resumes the periodic reload.
    if (!m_reloadTimer->isActive())
        return;
    // A reload still under way would be overtaken by this one and could
    // land after it, putting an older list back.
    if (m_reloadsRunning > 0 || !m_reloadBackoff.due(QDeadlineTimer::current().deadline()))
        return;
    load(true);
}

bool ConversationsScreenState::serviceUnreachable() const
{
    return m_reach->unreachable();
}

// Besides the call provider, the optional m_callBusy function can report a call under way.
bool ConversationsScreenState::callBusy() const
{
    if (m_calls && m_calls->coordinator().busy())
        return true;
    return m_callBusy && m_callBusy();
}

// Fetches the list once. A silent run leaves the loading flag and error text alone while it waits,
// and puts up no error text if it fails. The reply first feeds the notifications and only then
// replaces the list.
QCoro::Task<void> ConversationsScreenState::load(bool silent)
{
    QPointer<ConversationsScreenState> self(this);
    QPointer<ChatService> chat(m_chat);
    const quint64 seq = ++m_nextReload;
    // tick() starts nothing while this is above zero, so it has to be counted down on every path
    // where the state still exists.
    ++m_reloadsRunning;
    if (!silent) {
        m_loading = true;
        m_error.reset();
        rebuild();
    }
    const qint64 startMs = QDeadlineTimer::current().deadline();
    m_reach->started();
    // Only silent reloads are given up on, through the timer's cancelAll().
    if (silent)
        m_giveUp->start(m_giveUpAfter);
    try {
        const QList<Conversation> fresh = co_await chat->conversations(m_reloads);
        if (!self)
            co_return;
        m_giveUp->stop();
        m_giveUpAfter = kGiveUp;
        m_reach->answered();
        // The backoff is told before the notifications are handled, so the time spent waiting on
        // them does not count towards the request.
        reloadEnded(true, startMs);
        const std::optional<qint64> me = myUserId();
        const auto seed = [this](qint64 conversationId, qint64 messageId) {
            if (m_notifier.seedConversation)
                m_notifier.seedConversation(conversationId, std::optional<qint64>(messageId));
        };
        // The first reply only marks the latest messages as known. Without this, messages that
        // were there before the start would all be announced as new.
        if (!m_notificationsSeeded) {
            for (const Conversation &c : fresh) {
                if (c.latestMessage())
                    seed(c.id(), c.latestMessage()->id());
            }
            m_notificationsSeeded = true;
            m_lookedAt = fresh;
        } else if (silent) {
            // Replaced before the loop waits on anything, so a reload that overlaps this one
            // compares with the newest list looked at.
            const QList<Conversation> lookedAt = std::exchange(m_lookedAt, fresh);
            for (qsizetype i = 0; i < fresh.size(); ++i) {
                const Conversation &c = fresh.at(i);
                if (!c.latestMessage())
                    continue;
                const ChatMessage &latest = *c.latestMessage();
                const bool call = latest.type() == QLatin1String("call");
                // What a reload of thousands costs is the entries it did not
                // change; a call's is looked at each time, as it may ring.
                if (!call && i < lookedAt.size() && &lookedAt.at(i).data() == &c.data())
                    continue;
                if (call) {
                    seed(c.id(), latest.id());
                    // During a call there is no point in looking for another one ringing.
                    if (!callBusy() && m_checkIncoming)
                        m_checkIncoming();
                } else if (me && *me == latest.userId()) {
                    // The user's own message is marked as known and never announced.
                    seed(c.id(), latest.id());
                } else if (m_notifier.notifyNewMessage) {
                    // Each message is handed over once: the notifier ignores
                    // one it has had, and a long list would otherwise hand
                    // over thousands on every reload that changed anything.
                    const auto handed = m_handedOver.constFind(c.id());
                    if (handed != m_handedOver.constEnd() && *handed == latest.id())
                        continue;
                    // Noted before the wait below, so an overlapping reload does not hand over the
                    // same message again.
                    m_handedOver.insert(c.id(), latest.id());
                    const QString preview = c.listPreview();
                    // The sender's name is the title; the conversation's name stands in when the
                    // message carries no user.
                    const QString title = latest.user() ? latest.user()->name() : c.name();
                    const qint64 conversationId = c.id();
                    const qint64 messageId = latest.id();
                    const qint64 senderId = latest.userId();
                    QCoro::Task<void> shown =
                        m_notifier.notifyNewMessage(preview, conversationId, messageId, me, title, senderId);
                    // The notifications are shown one after another, and m_reloadsRunning stays
                    // above zero meanwhile. The state may be gone after each of them.
                    co_await std::move(shown);
                    if (!self)
                        co_return;
                }
            }
        }
        --m_reloadsRunning;
        // The list is reloaded every second and is mostly the same: an
        // unchanged one repaints nothing.
        bool differs = m_loading || m_error.has_value();
        // With reloads 4 and 5 under way, 5 may land first and set m_shownReload to 5. When 4
        // arrives, 4 > 5 is false and the newer list stays.
        if (seq > m_shownReload) {
            m_shownReload = seq;
            if (m_conversations != fresh) {
                m_conversations = fresh;
                differs = true;
            }
            m_head.clear();
            // The open conversation is a copy of its own and has to follow the fresh entry. If the
            // reply no longer has it, the copy stays as it is.
            if (m_selected) {
                for (const Conversation &c : fresh) {
                    if (c.id() == m_selected->id()) {
                        if (!(*m_selected == c)) {
                            m_selected = c;
                            differs = true;
                        }
                        break;
                    }
                }
            }
        }
        m_loading = false;
        m_error.reset();
        if (differs)
            rebuild();
    } catch (...) {
        if (!self)
            co_return;
        m_giveUp->stop();
        noteReloadFailed(std::current_exception());
        reloadEnded(false, startMs);
        --m_reloadsRunning;
        m_loading = false;
        // A silent failure shows no text, as the user did not ask for that reload;
        // serviceUnreachable() reports a lasting outage.
        if (!silent)
            m_error = errorText(std::current_exception());
        rebuild();
    }
}

// Rethrows the failure to sort it by type. An API error passes its status on and other errors pass
// none, while a cancelled request is not counted, as it says nothing about the service.
void ConversationsScreenState::noteReloadFailed(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException &e) {
        m_reach->failed(e.statusCode());
    } catch (const CancelledError &) {
    } catch (...) {
        m_reach->failed(std::nullopt);
    }
}

// Refreshes the rows already shown from the chat service's cache. Chats that are only in the cache
// are not added and the order stays; both are left to load().
void ConversationsScreenState::syncPresenceFromCache()
{
    if (!m_chat)
        return;
    const std::optional<QList<Conversation>> &list = m_chat->cachedConversations();
    if (!list || list->isEmpty())
        return;
    // A lookup by id spares searching the whole cached list for every shown row.
    QHash<qint64, Conversation> byId;
    byId.reserve(list->size());
    for (const Conversation &c : *list)
        byId.insert(c.id(), c);
    for (Conversation &c : m_conversations) {
        const auto it = byId.constFind(c.id());
        if (it != byId.constEnd())
            c = *it;
    }
    if (m_selected) {
        const auto it = byId.constFind(m_selected->id());
        if (it != byId.constEnd())
            m_selected = *it;
    }
    rebuild();
}

QList<Conversation> ConversationsScreenState::filtered() const
{
    // m_filtered holds a share of the list it was made from. Writing to m_conversations therefore
    // detaches it to a new address, which shows here as a change, and the old address cannot be
    // reused while the share is held. This spares comparing or filtering thousands of rows on each
    // call.
    if (!m_filtered || m_filtered->from.constData() != m_conversations.constData()
        || m_filtered->from.size() != m_conversations.size() || m_filtered->tab != m_tab
        || m_filtered->text != m_searchText)
        m_filtered = Filtered{m_conversations, m_tab, m_searchText, filter(m_conversations)};
    return m_filtered->out;
}

// Rows for the time before the full list is there; once m_conversations has entries this is empty,
// so the two are not shown together.
QList<Conversation> ConversationsScreenState::filteredHead() const
{
    return m_conversations.isEmpty() ? filter(m_head) : QList<Conversation>();
}

QList<Conversation> ConversationsScreenState::filter(const QList<Conversation> &list) const
{
    const QString text = m_searchText.trimmed().toLower();
    const auto keep = [&](const Conversation &c) {
        bool shown = false;
        switch (m_tab) {
        // Groups appear under chats too, as only channels are left out here; the groups tab is the
        // narrower view.
        case InboxTab::chats: shown = !c.isChannel(); break;
        case InboxTab::groups: shown = c.isGroup(); break;
        case InboxTab::channels: shown = c.isChannel(); break;
        case InboxTab::apps: shown = false; break;
        }
        return shown
               && (text.isEmpty() || c.name().toLower().contains(text) || c.listPreview().toLower().contains(text));
    };
    // Mostly every chat is shown: then the list itself, shared, not a copy
    // of thousands made on every reload.
    const auto dropped = std::find_if_not(list.cbegin(), list.cend(), keep);
    if (dropped == list.cend())
        return list;
    QList<Conversation> out;
    out.reserve(list.size());
    // Everything before the first dropped entry has passed the test already. With the third of
    // five dropped, the first two are copied at once and only the last two are tested.
    out.append(list.cbegin(), dropped);
    for (auto it = dropped + 1; it != list.cend(); ++it) {
        if (keep(*it))
            out.append(*it);
    }
    return out;
}

// The order of the checks decides what wins. Loading and error count only while no row is left to
// show, so a failed reload does not hide a list, and the user search comes last, when no chat
// matches the text.
InboxBody ConversationsScreenState::body() const
{
    if (m_tab == InboxTab::apps)
        return InboxBody::apps;
    if (m_tab == InboxTab::channels)
        return InboxBody::channels;
    const bool empty = filtered().isEmpty();
    if (m_loading && empty)
        return InboxBody::loading;
    if (m_error && empty)
        return InboxBody::error;
    if (!empty)
        return InboxBody::list;
    // User search belongs to the chats tab and needs kMinSearchLength characters; otherwise an
    // empty list simply means no chats.
    if (m_tab != InboxTab::chats || m_searchText.trimmed().size() < kMinSearchLength)
        return InboxBody::noChats;
    if (m_searching && m_searchUsers.isEmpty())
        return InboxBody::searching;
    if (!m_searchUsers.isEmpty())
        return InboxBody::foundUsers;
    return InboxBody::noUsersFound;
}

bool ConversationsScreenState::foundUsersInList() const
{
    return m_tab == InboxTab::chats && m_searchText.trimmed().toLower().size() >= kMinSearchLength
           && !m_searchUsers.isEmpty();
}

// Found users to show together with the chats, without those who have a row there. When the own id
// is unknown the other side of a chat cannot be told, so nobody is left out.
QList<User> ConversationsScreenState::listedSearchUsers() const
{
    if (!foundUsersInList())
        return {};
    // A found user whose one-to-one chat is listed below is that chat's row
    // already: listing them twice would show one person as two entries.
    QSet<qint64> listed;
    if (const std::optional<qint64> me = myUserId()) {
        for (const Conversation &c : filtered()) {
            if (c.isRoom())
                continue;
            if (const std::optional<User> other = c.otherUser(*me))
                listed.insert(other->id());
        }
    }
    QList<User> out;
    for (const User &u : m_searchUsers) {
        if (!listed.contains(u.id()))
            out.append(u);
    }
    return out;
}

void ConversationsScreenState::setTab(InboxTab tab)
{
    m_tab = tab;
    rebuild();
}

// The loaded chats are filtered at once, while the user search waits for a pause in typing, each
// keystroke starting the delay anew. Text that is too short, or another tab, drops the found users
// instead.
void ConversationsScreenState::onSearchChanged(QString text)
{
    m_searchText = text;
    rebuild();
    m_searchDebounce->stop();
    const QString query = text.trimmed();
    if (m_tab == InboxTab::chats && query.size() >= kMinSearchLength) {
        m_pendingQuery = query;
        m_searchDebounce->start(m_debounceDelay);
        return;
    }
    m_searchUsers.clear();
    m_searching = false;
    rebuild();
}

QCoro::Task<void> ConversationsScreenState::fetchSearchUsers(QString query)
{
    QPointer<ConversationsScreenState> self(this);
    QPointer<ChatService> chat(m_chat);
    m_searching = true;
    rebuild();
    try {
        const QList<User> found = co_await chat->users().search(m_requests, query);
        // A reply counts only for the text still in the field. If "ann" is answered when the field
        // says "anna", it is dropped, and m_searching is left to the search for "anna".
        if (!self || m_searchText.trimmed() != query)
            co_return;
        m_searchUsers = found;
        m_searching = false;
        rebuild();
    } catch (...) {
        // A failed search ends like one without results, but only if its query is still the
        // current one.
        if (!self || m_searchText.trimmed() != query)
            co_return;
        m_searchUsers.clear();
        m_searching = false;
        rebuild();
    }
}

// Only the selected copy is marked unlocked; the entry in the list keeps its state.
void ConversationsScreenState::select(const Conversation &conversation)
{
    ConversationChanges opened;
    opened.isUnlocked = true;
    m_selected = conversation.copyWith(opened);
    rebuild();
}

void ConversationsScreenState::editEntry(qint64 id, const std::function<Conversation(const Conversation &)> &edit)
{
    for (Conversation &c : m_conversations) {
        if (c.id() == id)
            c = edit(c);
    }
    // Reloads already sent may carry the entry as it was before the edit. With 7 the last one
    // started, m_shownReload becomes 7, so the reply to 7 no longer replaces the list and the
    // reply to 8 does.
    m_shownReload = m_nextReload;
}

// The entry changes only after the service has accepted the PIN. A failure is thrown to the caller
// and leaves the list as it was.
QCoro::Task<void> ConversationsScreenState::sessionUnlock(Conversation conversation, QString pin)
{
    QPointer<ConversationsScreenState> self(this);
    QPointer<ChatService> chat(m_chat);
    const qint64 id = conversation.id();
    co_await chat->conversationOps().sessionUnlock(chat->conversationOps().ownRequests(), id, pin);
    if (!self)
        co_return;
    editEntry(id, [](const Conversation &c) {
        ConversationChanges opened;
        opened.isUnlocked = true;
        return c.copyWith(opened);
    });
    rebuild();
}

QCoro::Task<void> ConversationsScreenState::lockChat(Conversation conversation)
{
    QPointer<ConversationsScreenState> self(this);
    QPointer<ChatService> chat(m_chat);
    const qint64 id = conversation.id();
    co_await chat->conversationOps().lockConversation(chat->conversationOps().ownRequests(), id);
    if (!self)
        co_return;
    editEntry(id, [](const Conversation &c) {
        ConversationChanges locked;
        locked.isLocked = true;
        locked.isUnlocked = false;
        // The preview and the latest message are replaced together, so that the list no longer
        // holds message text of a locked chat.
        locked.preview = QString::fromLatin1(kLockedPreview);
        locked.clearLatestMessage = true;
        return c.copyWith(locked);
    });
    // A chat that has just been locked must not stay open beside the list.
    if (m_selected && m_selected->id() == id)
        m_selected.reset();
    rebuild();
}

QCoro::Task<void> ConversationsScreenState::removeLock(Conversation conversation, QString pin)
{
    QPointer<ConversationsScreenState> self(this);
    QPointer<ChatService> chat(m_chat);
    const qint64 id = conversation.id();
    co_await chat->conversationOps().removeLock(chat->conversationOps().ownRequests(), id, pin);
    if (!self)
        co_return;
    editEntry(id, [](const Conversation &c) {
        ConversationChanges open;
        open.isLocked = false;
        open.isUnlocked = true;
        // Drops the placeholder that lockChat() put in the preview.
        open.clearPreview = true;
        return c.copyWith(open);
    });
    rebuild();
}

// Returns the conversation to the caller without touching the list or the selection. No member is
// used after the wait, so there is no check of the state here; a failure is thrown to the caller.
QCoro::Task<Conversation> ConversationsScreenState::startConversationWith(User user)
{
    QPointer<ChatService> chat(m_chat);
    const qint64 id = user.id();
    const Conversation started =
        co_await chat->conversationOps().startConversation(chat->conversationOps().ownRequests(), id);
    co_return started;
}
