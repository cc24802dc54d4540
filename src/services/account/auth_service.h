#pragma once

#include "models/user.h"
#include "net/request_scope.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <optional>

class ApiClient;

// The user and token of a sign-in or a registration.
struct AuthResult {
    User user;
    QString token;
};

// The account and profile requests, one operation per request. Stateless
// apart from the shared client; the signed-in state lives in AuthProvider.
// Each request ends with the owner its caller passes.
// Refusals arrive as ApiException, malformed replies as TypeError.
class AuthService {
public:
    // A request body with its keys in the order they are sent in.
    using Body = QList<QPair<QString, QJsonValue>>;

    static constexpr const char *kDeviceName = "yurntesk-mobile";
    static constexpr const char *kResetSentText = "If that email is registered, a reset link has been sent.";
    static constexpr const char *kDeleteConfirmWord = "DELETE";

    explicit AuthService(ApiClient *api);

    ApiClient *api() const { return m_api; }

    QCoro::Task<User> me(RequestOwner owner);
    QCoro::Task<AuthResult> login(RequestOwner owner, QString login, QString password);
    QCoro::Task<AuthResult> registerAccount(RequestOwner owner, QString countryCode, QString countryName, QString email,
                                            QString password, std::optional<QString> phone, QString username);
    // The service's message, or the fixed text when it sends none.
    QCoro::Task<QString> forgotPassword(RequestOwner owner, QString email);
    // None when the service does not say.
    QCoro::Task<std::optional<bool>> checkUsernameAvailable(RequestOwner owner, QString username);
    // Never fails: the request's failure is ignored and the token cleared.
    QCoro::Task<void> logout(RequestOwner owner);
    // Clears the token only when the service accepted the deletion.
    QCoro::Task<void> deleteAccount(RequestOwner owner, QString password);
    QCoro::Task<User> setChatLockPin(RequestOwner owner, QString pin, std::optional<QString> currentPin);
    QCoro::Task<User> removeChatLockPin(RequestOwner owner, QString currentPin);
    QCoro::Task<User> updatePrivacy(RequestOwner owner, bool hideEmail, bool hidePhone);
    QCoro::Task<void> changePassword(RequestOwner owner, QString currentPassword, QString newPassword);
    // Without a username the stored one stays.
    QCoro::Task<User> updateAccount(RequestOwner owner, std::optional<QString> countryCode, QString email,
                                    QString phone, std::optional<QString> username);
    QCoro::Task<User> deleteAvatar(RequestOwner owner);
    // Sends the file at `filePath` when it is not empty, else `bytes`.
    QCoro::Task<User> uploadAvatar(RequestOwner owner, QByteArray bytes, QString filePath);

    // The bodies, as sent.
    static Body loginBody(const QString &login, const QString &password);
    static Body registerBody(const QString &countryCode, const QString &countryName, const QString &email,
                             const QString &password, const std::optional<QString> &phone, const QString &username);
    static Body forgotPasswordBody(const QString &email);
    static Body deleteAccountBody(const QString &password);
    static Body setChatLockPinBody(const QString &pin, const std::optional<QString> &currentPin);
    static Body removeChatLockPinBody(const QString &currentPin);
    static Body privacyBody(bool hideEmail, bool hidePhone);
    static Body changePasswordBody(const QString &currentPassword, const QString &newPassword);
    static Body accountBody(const std::optional<QString> &countryCode, const QString &email, const QString &phone,
                            const std::optional<QString> &username);
    static QJsonObject toObject(const Body &body);

    // Reply readers, shared with tests.
    static AuthResult readAuthReply(const QJsonObject &reply);
    static User readRequiredUser(const QJsonObject &reply);
    // The avatar upload's user: stamped when it has an avatar but no stamp,
    // and overridden by a separate "avatar_url".
    static User readAvatarUser(const QJsonObject &reply, qint64 nowMs);

private:
    QPointer<ApiClient> m_api;
};
