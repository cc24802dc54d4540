/*
 * Decides which new messages become desktop notifications, and passes the user's choice about an
 * incoming call on through Preferences. For messages it remembers the last handled message id of
 * each conversation, so a repeated or older id stays silent. For calls, one side stores a pending
 * action and an auto-answer flag, and the consume methods later read and clear them, each key on
 * its own. Notifications are optional throughout: exceptions from showing or cancelling one are
 * swallowed.
 */
#include "services/notification_service.h"

#include "config/pref_keys.h"
#include "platform/desktop_notifications.h"
#include "platform/permissions.h"
#include "platform/preferences.h"
#include "services/background_inbox.h"
#include "utils/display_text.h"
#include "utils/logging.h"

#include <QTextBoundaryFinder>

#include <exception>

namespace {

// Both lengths count UTF-16 code units. A text of 120 is shown whole; one of 121 is cut to at most
// 117 plus the ellipsis, so 118.
constexpr qsizetype kMaxTextLength = 120;
constexpr qsizetype kCutLength = 117;

// Created on first use and empty until setForegroundLauncher fills it, so it must be checked
// before the call.
std::function<void()> &foregroundLauncher()
{
    static std::function<void()> launcher;
    return launcher;
}

bool isCallStartText(const QString &text)
{
    const QString t = text.trimmed().toLower();
    return t.startsWith(QLatin1String("started a voice")) || t.startsWith(QLatin1String("started a video"));
}

} // namespace

NotificationService &NotificationService::instance()
{
    static NotificationService service;
    return service;
}

DesktopNotifications &NotificationService::notifications()
{
    // A set m_notifications takes precedence; otherwise one desktop object is created on first
    // need and then reused.
    if (m_notifications)
        return *m_notifications;
    static FreedesktopNotifications desktop;
    return desktop;
}

void NotificationService::setForegroundLauncher(std::function<void()> launcher)
{
    foregroundLauncher() = std::move(launcher);
}

// The foreground launcher, m_notifications and the stored preferences keep their values, so a test
// that changes them must restore them itself.
void NotificationService::resetForTests()
{
    m_initialized = false;
    m_activeConversation.reset();
    m_lastNotified.clear();
    m_callActionHandler = nullptr;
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
    // If an emoji spans units 115 to 119, position 117 is inside it and the cut moves back to 115.
    if (!finder.isAtBoundary()) {
        const qsizetype previous = finder.toPreviousBoundary();
        // No earlier boundary above 0 means one cluster fills the whole start, such as a letter
        // with a very long run of accents. Cutting at 0 would leave only the ellipsis, so the cut
        // stays at 117, or 116 where it would split a surrogate pair.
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

void NotificationService::setActiveConversation(std::optional<qint64> conversationId)
{
    m_activeConversation = conversationId;
    BackgroundInbox::setActiveConversation(conversationId);
}

void NotificationService::seedConversation(qint64 conversationId, std::optional<qint64> messageId)
{
    // Seeds only a conversation with no entry yet, so a recorded id is never moved. After seeding
    // with 40, message 40 stays silent and 41 notifies.
    if (!messageId || m_lastNotified.contains(conversationId))
        return;
    m_lastNotified.insert(conversationId, *messageId);
}

QCoro::Task<void> NotificationService::notifyNewMessage(QString bodyPreview, qint64 conversationId,
                                                        qint64 messageId, std::optional<qint64> myUserId,
                                                        QString title, qint64 senderUserId)
{
    if ((myUserId && *myUserId == senderUserId) || isCallStartText(bodyPreview)) {
        // Recorded although nothing is shown, so the same id stays silent if it comes in again.
        m_lastNotified.insert(conversationId, messageId);
        co_return;
    }
    // The open conversation needs no notification. Recording the id keeps the message silent after
    // the user leaves the conversation too.
    if (m_activeConversation && *m_activeConversation == conversationId) {
        m_lastNotified.insert(conversationId, messageId);
        co_return;
    }
    // An unknown conversation counts as 0, so any positive id passes. With 57 recorded, 56 and 57
    // stop here and 58 goes on.
    const qint64 lastId = m_lastNotified.value(conversationId, 0);
    if (lastId >= messageId)
        co_return;
    // Must come before the first co_await: a second call for the same message may run while this
    // one is suspended, and has to find the id. It also means a failed show is not tried again.
    m_lastNotified.insert(conversationId, messageId);

    // The peer chose both texts: no bidi control of theirs reaches the desktop.
    const QString trimmed = DisplayText::clean(bodyPreview).trimmed();
    // Cleaning and trimming come first, so the length limit applies to the text as shown and a
    // preview of blanks alone becomes "New message".
    const QString text = trimmed.isEmpty() ? QStringLiteral("New message") : shortenText(trimmed);
    const QString shownTitle = DisplayText::clean(title);

    co_await init();
    // Incremented before use, so the first id after a reset is kFirstMessageNotificationId + 1.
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
    // Requested one after another, each with its own try, so a failure for one kind does not keep
    // the next from being requested.
    for (const Permissions::Kind kind : kinds) {
        try {
            co_await permissions.request(kind);
        } catch (const std::exception &) {
            // The outcome does not change what runs next.
        }
    }
    try {
        // Runs only once all permission requests have ended, whatever their outcome.
        co_await BackgroundInbox::pollAndNotify(false);
    } catch (const std::exception &) {
    }
}

QCoro::Task<void> NotificationService::stopKeepAlive()
{
    if (!BackgroundInbox::clearKnown())
        qCDebug(lcPlatform) << "background inbox state not cleared";
    co_return;
}

QCoro::Task<void> NotificationService::ensureNativeKeepAlive()
{
    co_return;
}

QCoro::Task<void> NotificationService::syncCallCursor(qint64)
{
    co_return;
}

QCoro::Task<void> NotificationService::openIncomingCallUi(QString callerName, bool video)
{
    // Neither argument is used: the call is announced only through the pending action in
    // Preferences.
    Q_UNUSED(callerName)
    Q_UNUSED(video)
    co_await init();
    prefsSetIncomingWake();
}

void NotificationService::prefsSetIncomingWake()
{
    Preferences &prefs = Preferences::instance();
    const QString pending = prefs.getString(PrefKeys::pendingCallAction).value_or(QString());
    const bool autoAnswer = prefs.getBool(PrefKeys::autoAnswer).value_or(false);
    // A stored answer or decline, or a set auto-answer flag, is a decision already made; writing
    // "incoming" over it would lose it. Any other stored value is replaced.
    if (pending == CallAction::answer || pending == CallAction::decline || autoAnswer)
        return;
    prefs.setString(PrefKeys::pendingCallAction, CallAction::incoming);
}

// Withdraws only the notification; the pending action and the auto-answer flag stay stored.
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
    Preferences &prefs = Preferences::instance();
    const std::optional<QString> action = prefs.getString(PrefKeys::pendingCallAction);
    if (!action)
        return std::nullopt;
    // Removed once read, so an action is handed out a single time and a second call gets nullopt.
    // The auto-answer flag is left for consumeAutoAnswerFlag.
    prefs.remove(PrefKeys::pendingCallAction);
    return action;
}

bool NotificationService::consumeAutoAnswerFlag()
{
    Preferences &prefs = Preferences::instance();
    const bool flag = prefs.getBool(PrefKeys::autoAnswer).value_or(false);
    if (flag)
        prefs.setBool(PrefKeys::autoAnswer, false);
    return flag;
}

void NotificationService::markAutoAnswer()
{
    Preferences &prefs = Preferences::instance();
    prefs.setBool(PrefKeys::autoAnswer, true);
    // With the action also stored as "answer", a later prefsSetIncomingWake leaves both keys
    // alone, even after one of them was consumed.
    prefs.setString(PrefKeys::pendingCallAction, CallAction::answer);
}

void NotificationService::notificationTapBackground(const NotificationResponse &response)
{
    persistCallActionFromNotification(response);
}

void NotificationService::persistCallActionFromNotification(const NotificationResponse &response)
{
    QString word;
    // The pressed action is tested before the payload: "answer" on a notification whose payload is
    // "incoming_call" must count as answer, not as incoming. A response that matches nothing
    // leaves Preferences untouched.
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

    Preferences &prefs = Preferences::instance();
    // The action must be stored before the app is brought forward to act on it.
    if (!prefs.setString(PrefKeys::pendingCallAction, word))
        return;
    if (word == CallAction::answer && !prefs.setBool(PrefKeys::autoAnswer, true))
        return;
    // Clears a flag left by an earlier answer, so it cannot outlive this decline. "incoming"
    // leaves the flag as it is.
    if (word == CallAction::decline && !prefs.setBool(PrefKeys::autoAnswer, false))
        return;

    // A decline is stored without bringing the app forward.
    if (word == CallAction::answer || word == CallAction::incoming) {
        const std::function<void()> &launch = foregroundLauncher();
        if (launch) {
            // The action is already stored, so it stays available to consumePendingCallAction even
            // if the launcher throws.
            try {
                launch();
            } catch (const std::exception &) {
            }
        }
    }
}
