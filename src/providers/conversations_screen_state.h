#pragma once

#include "models/conversation.h"
#include "models/user.h"
#include "net/request_scope.h"
#include "utils/poll_backoff.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

class AuthProvider;
class CallProvider;
class ChatService;
class NotificationService;
class QTimer;
class ServiceReach;

// The four tabs of the home screen, in order.
enum class InboxTab { chats, groups, channels, apps };

// "InboxTab.chats" and so on.
QString inboxTabText(InboxTab tab);

// What the list pane's body shows; the first rule that applies wins.
enum class InboxBody { apps, channels, loading, error, list, noChats, searching, foundUsers, noUsersFound };

// What the home screen tells the notification side. Defaults to the
// service the state is built with; tests record the calls instead.
struct ConversationNotifier {
    std::function<void(std::optional<qint64> conversationId)> setActiveConversation;
    // Records the id as the baseline only when none is recorded yet.
    std::function<void(qint64 conversationId, std::optional<qint64> messageId)> seedConversation;
    std::function<QCoro::Task<void>(QString bodyPreview, qint64 conversationId, qint64 messageId,
                                    std::optional<qint64> myUserId, QString title, qint64 senderUserId)>
        notifyNewMessage;

    // Calls into `service`; does nothing without one.
    static ConversationNotifier of(NotificationService *service);
};

// The state of the home screen, without widgets: the conversation list and
// its periodic reload, presence taken over from the chat service, the tab,
// the search with its found users, the selected conversation, and the
// service calls behind opening, locking and unlocking. Emits changed() on
// every rebuild.
class ConversationsScreenState : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kReloadInterval{1000};
    static constexpr std::chrono::milliseconds kSearchDebounce{350};
    static constexpr int kMinSearchLength = 2;
    // A reload without an answer this long shows the service as out of
    // reach (a long list takes a while to come on its own).
    static constexpr std::chrono::milliseconds kReachStall{3000};
    // A periodic reload without an answer this long is given up, and the
    // next tick asks again on a new connection (a cut connection's request
    // would wait out its whole limit, holding the reloads back after the
    // service is back); the wait doubles with each one given up.
    static constexpr std::chrono::milliseconds kGiveUp{5000};
    static constexpr std::chrono::milliseconds kGiveUpMax{20000};
    static constexpr const char *kLockedPreview = "Chat locked";

    ConversationsScreenState(ChatService *chat, AuthProvider *auth, CallProvider *calls,
                             NotificationService *notifications, QObject *parent = nullptr);
    ~ConversationsScreenState() override;

    // Set these before start().
    void setNotifier(ConversationNotifier notifier) { m_notifier = std::move(notifier); }
    // Starts the call side's incoming-call check without waiting for it.
    void setCheckIncoming(std::function<void()> check) { m_checkIncoming = std::move(check); }
    // Extra "a call is under way" answer on top of the call provider's flags
    // and the controller's phase.
    void setCallBusy(std::function<bool()> busy) { m_callBusy = std::move(busy); }
    const ConversationNotifier &notifier() const { return m_notifier; }
    void setReloadInterval(std::chrono::milliseconds interval);
    void setSearchDebounce(std::chrono::milliseconds delay) { m_debounceDelay = delay; }

    // The start steps: active conversation cleared, presence listener, the
    // service's list if it has one, hydration, user refresh, the first load
    // and the periodic reload.
    void start();

    ChatService *chatService() const { return m_chat; }
    AuthProvider *auth() const { return m_auth; }
    const QList<Conversation> &conversations() const { return m_conversations; }
    const QList<User> &searchUsers() const { return m_searchUsers; }
    bool loading() const { return m_loading; }
    bool searching() const { return m_searching; }
    const std::optional<QString> &error() const { return m_error; }
    const std::optional<Conversation> &selected() const { return m_selected; }
    bool notificationsSeeded() const { return m_notificationsSeeded; }
    InboxTab tab() const { return m_tab; }
    const QString &searchText() const { return m_searchText; }
    bool searchPending() const;
    bool reloadRunning() const { return m_reloadsRunning > 0; }
    // The list's reloads do not reach the service (no reply, a 5xx, or none
    // for a while): the list and the presence it shows are stale.
    bool serviceUnreachable() const;
    std::optional<qint64> myUserId() const;
    std::optional<User> me() const;

    // The conversations of the tab that match the search text.
    QList<Conversation> filtered() const;
    // While nothing is loaded yet: the same of the first entries of a long
    // list, read ahead of the rest (what a first screen shows).
    QList<Conversation> filteredHead() const;
    InboxBody body() const;
    // Whether the found users head the list of conversations.
    bool foundUsersInList() const;
    // The found users that head the list: those whose one-to-one chat is
    // not among the conversations listed under them.
    QList<User> listedSearchUsers() const;

    // One reload of the conversation list.
    QCoro::Task<void> load(bool silent);
    // Listener of the chat service: its presence patches into our list.
    void syncPresenceFromCache();

    void setTab(InboxTab tab);
    // The search field's change callback.
    void onSearchChanged(QString text);
    // Shows the conversation in the right pane.
    void select(const Conversation &conversation);

    // The service calls behind the screen's flows; each edits the list after
    // success and throws the service's failure.
    QCoro::Task<void> sessionUnlock(Conversation conversation, QString pin);
    QCoro::Task<void> lockChat(Conversation conversation);
    QCoro::Task<void> removeLock(Conversation conversation, QString pin);
    QCoro::Task<Conversation> startConversationWith(User user);

Q_SIGNALS:
    void changed();

private:
    void tick();
    void reloadEnded(bool ok, qint64 startMs);
    void noteReloadFailed(std::exception_ptr failure);
    bool callBusy() const;
    QCoro::Task<void> fetchSearchUsers(QString query);
    QCoro::Task<void> hydrate(qint64 userId);
    // Replaces the entry with this id (and selected) through `edit`; a
    // local edit outranks every reload started before it.
    void editEntry(qint64 id, const std::function<Conversation(const Conversation &)> &edit);
    void rebuild() { Q_EMIT changed(); }
    QList<Conversation> filter(const QList<Conversation> &list) const;

    ChatService *m_chat;
    // The user search; it ends with the screen.
    RequestScope m_requests;
    // The list's reloads; they end with the screen, or when given up.
    RequestScope m_reloads;
    AuthProvider *m_auth;
    QPointer<CallProvider> m_calls;
    ConversationNotifier m_notifier;
    std::function<void()> m_checkIncoming;
    std::function<bool()> m_callBusy;

    QList<Conversation> m_conversations;
    QList<Conversation> m_head; // a long list's first entries, until it is in
    QList<User> m_searchUsers;
    bool m_loading = true;
    bool m_searching = false;
    std::optional<QString> m_error;
    QTimer *m_reloadTimer = nullptr;
    QTimer *m_searchDebounce = nullptr;
    std::optional<Conversation> m_selected;
    bool m_notificationsSeeded = false;
    QHash<qint64, qint64> m_handedOver; // conversation id -> its latest message handed to the notifier
    // The last list whose messages were looked at: an entry that is the very
    // same conversation at the same place was looked at then.
    QList<Conversation> m_lookedAt;
    // The last filtering, kept while the list, tab and search stay: the
    // screen asks for it several times a reload.
    struct Filtered {
        QList<Conversation> from;
        InboxTab tab = InboxTab::chats;
        QString text;
        QList<Conversation> out;
    };
    mutable std::optional<Filtered> m_filtered;
    InboxTab m_tab = InboxTab::chats;
    QString m_searchText;
    QString m_pendingQuery;
    std::chrono::milliseconds m_debounceDelay = kSearchDebounce;
    bool m_started = false;

    int m_reloadsRunning = 0;
    // A failed or slow reload pauses the ticks' reloads, counted in ticks: a
    // pause of one, doubling to two while the service keeps failing, so the
    // list is fresh within about two ticks of its return.
    static PollBackoff reloadBackoff(std::chrono::milliseconds interval);
    PollBackoff m_reloadBackoff = reloadBackoff(kReloadInterval);
    // Wakes the reload when a pause ends, not at the next tick after it.
    QTimer *m_pauseEnd = nullptr;
    ServiceReach *m_reach;
    QTimer *m_giveUp;
    std::chrono::milliseconds m_giveUpAfter = kGiveUp;
    // Reloads are numbered as they start; a reply older than what the list
    // already shows (a later reload or a local edit) is not applied.
    quint64 m_nextReload = 0;
    quint64 m_shownReload = 0;
};
