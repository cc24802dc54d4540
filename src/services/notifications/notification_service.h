#pragma once

#include "net/request_scope.h"

#include <QHash>
#include <QLatin1String>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class AppPresence;
class DesktopNotifications;

// The words of the call-action store, shared with the call side.
namespace CallAction {
inline constexpr QLatin1String answer{"answer"};
inline constexpr QLatin1String decline{"decline"};
inline constexpr QLatin1String incoming{"incoming"};
inline constexpr QLatin1String open{"open"};
}

// The notification service of one client: announces new messages, keeps the
// conversation on screen and the pending call actions in the client's
// presence, runs the keep-alive at sign-in. Nothing here fails its caller; a
// notification that cannot be shown is simply not shown.
class NotificationService {
public:
    using CallActionHandler = std::function<void(const QString &action)>;

    // What the notification layer hands over when the user picks an action
    // on one of our notifications.
    struct NotificationResponse {
        QString actionId;
        std::optional<QString> payload;
    };

    // The one incoming-call notification.
    static constexpr int kIncomingCallNotificationId = 1;
    // New-message notifications take the ids after this one.
    static constexpr int kFirstMessageNotificationId = 1000;

    // Works on the app's presence, which outlives it.
    explicit NotificationService(AppPresence &presence);
    // With a presence of its own.
    NotificationService();
    ~NotificationService();
    NotificationService(const NotificationService &) = delete;
    NotificationService &operator=(const NotificationService &) = delete;

    AppPresence &presence() { return *m_presence; }
    // The background inbox's polls. They run with no screen shown, so this
    // service, which lives for the session, owns them; stopKeepAlive (sign-out)
    // ends them.
    const RequestScope &inboxRequests() const { return m_inboxRequests; }

    QCoro::Task<void> init();
    bool initialized() const { return m_initialized; }

    std::optional<qint64> activeConversation() const;
    // The background poll reads it too, so it does not announce it either.
    void setActiveConversation(std::optional<qint64> conversationId);

    // Newest message id per conversation that was announced or taken as
    // seen. The home screen fills it in place.
    QHash<qint64, qint64> &lastNotifiedMessageIds() { return m_lastNotified; }
    // Records a baseline for a conversation that has none yet.
    void seedConversation(qint64 conversationId, std::optional<qint64> messageId);
    QCoro::Task<void> notifyNewMessage(QString bodyPreview, qint64 conversationId, qint64 messageId,
                                       std::optional<qint64> myUserId, QString title, qint64 senderUserId);
    int lastNotificationId() const { return m_nextNotificationId; }

    // After every change to signed in: permissions, then one silent poll.
    QCoro::Task<void> startKeepAlive();
    // After every change to signed out: the poller forgets what it knew.
    QCoro::Task<void> stopKeepAlive();

    // --- incoming calls and the call-action store ---
    QCoro::Task<void> openIncomingCallUi(QString callerName, bool video);
    // Marks "incoming" unless an answer or decline is already pending.
    void prefsSetIncomingWake();
    // Removes the incoming-call notification (the call side silences the tones).
    QCoro::Task<void> cancelIncomingCall();
    QCoro::Task<void> dismissIncomingCallBanner();
    // Takes the pending call action out of the presence.
    std::optional<QString> consumePendingCallAction();
    // Reads the auto-answer flag and clears it once taken.
    bool consumeAutoAnswerFlag();
    void markAutoAnswer();

    // Entry point for an action picked on a notification while the UI is
    // not in front; it only records the action.
    void notificationTapBackground(const NotificationResponse &response);
    // Brings the application to the front after such an action (set by the
    // app; none: nothing happens).
    void setForegroundLauncher(std::function<void()> launcher) { m_foregroundLauncher = std::move(launcher); }

    const CallActionHandler &callActionHandler() const { return m_callActionHandler; }
    void setCallActionHandler(CallActionHandler handler) { m_callActionHandler = std::move(handler); }

    // What the background poll tells the call side it found: a call it rang
    // here (to be named the active call), and the end of the call it rang or
    // that was named active (its notice goes, the active call is cleared).
    // The call orchestration installs it; without one nothing is told.
    struct BackgroundCallHandler {
        std::function<void(const QString &callId)> rang;
        std::function<QCoro::Task<void>()> ended;
    };
    const BackgroundCallHandler &backgroundCallHandler() const { return m_backgroundCallHandler; }
    void setBackgroundCallHandler(BackgroundCallHandler handler) { m_backgroundCallHandler = std::move(handler); }

    // The layer that shows notifications; nullptr restores the desktop's.
    // The caller keeps ownership.
    DesktopNotifications &notifications();
    void setNotifications(DesktopNotifications *notifications) { m_notifications = notifications; }

    // A notification text: a text longer than 120 characters becomes its
    // first 117 and "…", never cutting a character in two.
    static QString shortenText(const QString &text);

    // Back to the state of a fresh process (tests).
    void resetForTests();

private:
    void persistCallActionFromNotification(const NotificationResponse &response);

    std::unique_ptr<AppPresence> m_ownPresence;
    AppPresence *m_presence;
    std::function<void()> m_foregroundLauncher;
    bool m_initialized = false;
    QHash<qint64, qint64> m_lastNotified;
    CallActionHandler m_callActionHandler;
    BackgroundCallHandler m_backgroundCallHandler;
    int m_nextNotificationId = kFirstMessageNotificationId;
    DesktopNotifications *m_notifications = nullptr;
    RequestScope m_inboxRequests;
};
