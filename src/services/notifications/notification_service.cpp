/*
 * Turns new messages into desktop notifications and keeps the pending call action and auto-answer
 * flag in an AppPresence, given or owned. notifyNewMessage() filters against m_lastNotified and
 * the conversation on screen before it shows anything. An action picked on a notification is first
 * stored in the presence, and the consume functions later take it out once. startKeepAlive() asks
 * for permissions and then polls the inbox; stopKeepAlive() ends the polls.
 */
#include "services/notifications/notification_service.h"

#include "platform/desktop_notifications.h"
#include "platform/permissions.h"
#include "services/notifications/app_presence.h"
#include "services/notifications/background_inbox.h"
#include "utils/display_text.h"
#include "utils/logging.h"

#include <QTextBoundaryFinder>

#include <exception>

namespace {

// Both count UTF-16 units: 120 units pass whole, while 121 are cut to at most 117 plus the
// ellipsis, 118 in all.
constexpr qsizetype kMaxTextLength = 120;
constexpr qsizetype kCutLength = 117;

// Matches only the start, after trimming and lowercasing, so " Started a voice call" counts
// whatever follows the prefix.
bool isCallStartText(const QString &text)
{
    const QString t = text.trimmed().toLower();
    return t.startsWith(QLatin1String("started a voice")) || t.startsWith(QLatin1String("started a video"));
}

} // namespace

NotificationService::NotificationService(AppPresence &presence) : m_presence(&presence) {}

// m_ownPresence is declared before m_presence, so it is already built when its pointer is taken
// here; swapping the two members would break this.
NotificationService::NotificationService()
    : m_ownPresence(std::make_unique<AppPresence>())
    , m_presence(m_ownPresence.get())
{
}

// Defined here because the header only forward-declares AppPresence, and unique_ptr needs the
// complete type to delete it.
NotificationService::~NotificationService() = default;

DesktopNotifications &NotificationService::notifications()
{
    if (m_notifications)
        return *m_notifications;
    // Built on first use and shared by every service that has no layer set.
    static FreedesktopNotifications desktop;
    return desktop;
}

void NotificationService::resetForTests()
{
    // The presence is overwritten in place, so m_presence and whoever else refers to that object
    // stay valid.
    m_initialized = false;
    *m_presence = AppPresence();
    m_lastNotified.clear();
    m_callActionHandler = nullptr;
    m_backgroundCallHandler = {};
    m_nextNotificationId = kFirstMessageNotificationId;
}

QString NotificationService::shortenText(const QString &text)
{
    if (text.size() <= kMaxTextLength)
        return text;
    // Cut where a user-perceived character ends, so no emoji or accent is
    // split into a broken half.
    qsizetype cut = kCutLength;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(cut);
    // With an emoji on units 116 and 117, position 117 falls inside it and the cut moves back to
    // 116.
    if (!finder.isAtBoundary()) {
        const qsizetype previous = finder.toPreviousBoundary();
        // No usable boundary means that the whole head is one cluster. The cut then stays at 117,
        // or goes to 116 if it would split a surrogate pair.
        if (previous > 0)
            cut = previous;
        else if (text.at(cut - 1).isHighSurrogate())
            cut -= 1;
    }
    return text.left(cut) + QChar(0x2026);
}

QCoro::Task<void> NotificationService::init()
{
    m_initialized = true;
    co_return;
}

std::optional<qint64> NotificationService::activeConversation() const
{
    return m_presence->activeConversation();
}

void NotificationService::setActiveConversation(std::optional<qint64> conversationId)
{
    m_presence->setActiveConversation(conversationId);
}

void NotificationService::seedConversation(qint64 conversationId, std::optional<qint64> messageId)
{
    // An existing entry wins, so seeding never replaces an id already recorded.
    if (!messageId || m_lastNotified.contains(conversationId))
        return;
    m_lastNotified.insert(conversationId, *messageId);
}

QCoro::Task<void> NotificationService::notifyNewMessage(QString bodyPreview, qint64 conversationId, qint64 messageId,
                                                        std::optional<qint64> myUserId, QString title,
                                                        qint64 senderUserId)
{
    // The user's own messages and call-start texts are recorded as seen without a notification. An
    // unset myUserId matches no sender.
    if ((myUserId && *myUserId == senderUserId) || isCallStartText(bodyPreview)) {
        m_lastNotified.insert(conversationId, messageId);
        co_return;
    }
    if (m_presence->activeConversation() == std::optional<qint64>(conversationId)) {
        m_lastNotified.insert(conversationId, messageId);
        co_return;
    }
    // An unknown conversation reads as 0. With 50 recorded, ids 49 and 50 stop here and 51 goes
    // on.
    const qint64 lastId = m_lastNotified.value(conversationId, 0);
    if (lastId >= messageId)
        co_return;
    // Recorded before the first co_await, so a second call for the same message during the wait is
    // dropped. A show that fails is therefore not tried again.
    m_lastNotified.insert(conversationId, messageId);

    // The peer chose both texts: no bidi control of theirs reaches the desktop.
    const QString trimmed = DisplayText::clean(bodyPreview).trimmed();
    // Shortening comes after cleaning, so the limit applies to the text really shown, and a body
    // with nothing left gets the fixed wording.
    const QString text = trimmed.isEmpty() ? QStringLiteral("New message") : shortenText(trimmed);
    const QString shownTitle = DisplayText::isolated(title);

    co_await init();
    // Incremented before use: the first id is 1001, well clear of the incoming-call id 1.
    const int id = ++m_nextNotificationId;
    try {
        co_await notifications().show(id, shownTitle, text);
    } catch (const std::exception &) {
        // Optional: a notification that cannot be shown is not shown.
    }
}

QCoro::Task<void> NotificationService::startKeepAlive()
{
    co_await init();
    Permissions &permissions = Permissions::instance();
    const Permissions::Kind kinds[] = {Permissions::Kind::Notifications, Permissions::Kind::Microphone,
                                       Permissions::Kind::Camera};
    for (const Permissions::Kind kind : kinds) {
        // The try sits inside the loop so that one failed request does not skip the remaining
        // kinds.
        try {
            co_await permissions.request(kind);
        } catch (const std::exception &) {
            // The outcome does not change what runs next.
        }
    }
    try {
        co_await BackgroundInbox::pollAndNotify(*this, false);
    } catch (const std::exception &) {
    }
}

QCoro::Task<void> NotificationService::stopKeepAlive()
{
    // The polls are cancelled before the state they work with is cleared.
    m_inboxRequests.cancelAll();
    if (!BackgroundInbox::clearKnown())
        qCDebug(lcPlatform) << "background inbox state not cleared";
    co_return;
}

QCoro::Task<void> NotificationService::openIncomingCallUi(QString callerName, bool video)
{
    Q_UNUSED(callerName)
    Q_UNUSED(video)
    co_await init();
    prefsSetIncomingWake();
}

void NotificationService::prefsSetIncomingWake()
{
    // A choice the user already made must survive a late wake-up, so a pending answer or decline,
    // or a set auto-answer flag, leaves the store untouched.
    const QString pending = m_presence->pendingCallAction().value_or(QString());
    if (pending == CallAction::answer || pending == CallAction::decline || m_presence->autoAnswer())
        return;
    m_presence->setPendingCallAction(QString(CallAction::incoming));
}

QCoro::Task<void> NotificationService::cancelIncomingCall()
{
    try {
        co_await notifications().cancel(kIncomingCallNotificationId);
    } catch (const std::exception &) {
    }
}

QCoro::Task<void> NotificationService::dismissIncomingCallBanner()
{
    try {
        co_await notifications().cancel(kIncomingCallNotificationId);
    } catch (const std::exception &) {
    }
}

std::optional<QString> NotificationService::consumePendingCallAction()
{
    // Held as a copy, because the next step empties the store; a second call then returns nothing.
    const std::optional<QString> action = m_presence->pendingCallAction();
    if (!action)
        return std::nullopt;
    m_presence->setPendingCallAction(std::nullopt);
    return action;
}

bool NotificationService::consumeAutoAnswerFlag()
{
    const bool flag = m_presence->autoAnswer();
    if (flag)
        m_presence->setAutoAnswer(false);
    return flag;
}

void NotificationService::markAutoAnswer()
{
    // The flag and the action are set together, and either one keeps prefsSetIncomingWake() from
    // writing "incoming" over the answer.
    m_presence->setAutoAnswer(true);
    m_presence->setPendingCallAction(QString(CallAction::answer));
}

void NotificationService::notificationTapBackground(const NotificationResponse &response)
{
    persistCallActionFromNotification(response);
}

void NotificationService::persistCallActionFromNotification(const NotificationResponse &response)
{
    QString word;
    // The action id is checked before the payload: a pressed answer on an "incoming_call"
    // notification means answer, while the same payload with an unknown action id means incoming.
    // Anything else is ignored.
    if (response.actionId == CallAction::answer)
        word = CallAction::answer;
    else if (response.actionId == CallAction::decline)
        word = CallAction::decline;
    else if (response.payload.value_or(QString()) == QLatin1String("incoming_call"))
        word = CallAction::incoming;
    else if (response.actionId == CallAction::incoming)
        word = CallAction::incoming;
    else
        return;

    // The action must be stored before the app is brought forward to act on it.
    if (!m_presence->setPendingCallAction(word))
        return;
    if (word == CallAction::answer && !m_presence->setAutoAnswer(true))
        return;
    // A decline also clears the flag, so an earlier answer cannot outlive it.
    if (word == CallAction::decline && !m_presence->setAutoAnswer(false))
        return;

    // A decline does not bring the app forward. Launcher exceptions end here, and the stored
    // action remains for later.
    if (word == CallAction::answer || word == CallAction::incoming) {
        if (m_foregroundLauncher) {
            try {
                m_foregroundLauncher();
            } catch (const std::exception &) {
            }
        }
    }
}
