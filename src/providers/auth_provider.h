#pragma once

#include "models/user.h"
#include "services/account/auth_service.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class ApiClient;
class QTimer;

enum class AuthStatus { unknown, authenticated, unauthenticated };

// "AuthStatus.unknown" and so on.
QString authStatusText(AuthStatus status);

// The signed-in state: who is signed in, whether an account action runs and
// what the last one failed with, and the presence ping while signed in.
// Emits changed() after every change.
//
// Everything a session starts carries that session's number; a reply that
// comes back after its session ended (sign-out, or sign-out and a new
// sign-in) is dropped.
class AuthProvider : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kPresenceInterval{25000};

    AuthProvider(ApiClient *api, AuthService *authService, QObject *parent = nullptr);
    ~AuthProvider() override;

    ApiClient *api() const { return m_api; }
    AuthService *authService() const { return m_auth; }
    // The requests of the sign-in and the account actions (and sends of the
    // session that must not end with a screen): they end with this provider.
    const RequestScope &requests() const { return m_requests; }
    AuthStatus status() const { return m_status; }
    const std::optional<User> &user() const { return m_user; }
    // The text of the last failed account action.
    const std::optional<QString> &error() const { return m_error; }
    bool busy() const { return m_busy; }
    bool presenceActive() const;

    // Tests shorten the ping period.
    void setPresenceInterval(std::chrono::milliseconds interval);

    // Restores a stored sign-in; called once at start.
    QCoro::Task<void> bootstrap();
    QCoro::Task<bool> login(QString login, QString password);
    QCoro::Task<bool> registerAccount(QString countryCode, QString countryName, QString email, QString password,
                                      std::optional<QString> phone, QString username);
    // Never fails.
    QCoro::Task<void> logout();
    // Runs at the start of logout, while the token still counts (a call in
    // progress tells the peer it ended). It bounds its own time.
    void setBeforeSignOut(std::function<QCoro::Task<void>()> step) { m_beforeSignOut = std::move(step); }
    QCoro::Task<bool> deleteAccount(QString password);
    QCoro::Task<bool> setChatLockPin(QString pin, std::optional<QString> currentPin);
    QCoro::Task<bool> removeChatLockPin(QString currentPin);
    QCoro::Task<bool> updatePrivacy(bool hideEmail, bool hidePhone);
    QCoro::Task<bool> changePassword(QString currentPassword, QString newPassword);
    // Without a username the stored one stays.
    QCoro::Task<bool> updateAccount(std::optional<QString> countryCode, QString email, QString phone,
                                    std::optional<QString> username);
    QCoro::Task<bool> deleteAvatar();
    QCoro::Task<std::optional<User>> uploadAvatar(QByteArray bytes, QString filePath);
    // Fetches the user quietly: failures leave no trace.
    QCoro::Task<void> refreshUser();
    // Fetches the user; a failure sets the error text.
    QCoro::Task<std::optional<User>> refreshMe();
    // Replaces the signed-in user (ignored while nobody is signed in).
    void updateUser(User user);

    // Set when the service refused the session's token and the client signed
    // out because of it; the sign-in screen says so once and clears it.
    static QString sessionEndedText() { return QStringLiteral("Your session has ended. Please sign in again."); }
    bool takeSessionEndedNotice()
    {
        const bool notice = m_sessionEndedNotice;
        m_sessionEndedNotice = false;
        return notice;
    }

    // The cached signed-in user in the preferences store.
    static std::optional<User> loadCachedUser();
    static void saveCachedUser(const User &user);
    static void clearCachedUser();

Q_SIGNALS:
    void changed();

private:
    template <typename T>
    QCoro::Task<std::optional<T>> runAction(std::function<QCoro::Task<T>()> call, std::function<void(const T &)> apply);
    QCoro::Task<bool> runUserAction(std::function<QCoro::Task<User>()> call, bool writeCache);
    QCoro::Task<std::optional<AuthResult>> runSignIn(std::function<QCoro::Task<AuthResult>()> call);
    QCoro::Task<void> refreshRestored(quint64 session);
    QCoro::Task<void> ping();
    void applySignIn(const User &user);
    // Ends the session in memory: presence off, user gone, signed out.
    void endSession();
    // The service refused the token: sign out, forget the token, tell the user.
    QCoro::Task<void> endRefusedSession(quint64 session);
    void syncUserId();
    void startPresence();
    void stopPresence();

    ApiClient *m_api;
    AuthService *m_auth;
    std::function<QCoro::Task<void>()> m_beforeSignOut;
    AuthStatus m_status = AuthStatus::unknown;
    std::optional<User> m_user;
    std::optional<QString> m_error;
    bool m_busy = false;
    QTimer *m_presenceTimer = nullptr;
    std::chrono::milliseconds m_presenceInterval = kPresenceInterval;
    quint64 m_session = 0;
    bool m_sessionEndedNotice = false;
    RequestScope m_requests;
};
