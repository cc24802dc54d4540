/*
 * Turns account operations into requests to the service, and the JSON replies into User,
 * AuthResult or plain values. A typical method builds a Body of key and value pairs, makes it a
 * JSON object, waits for the ApiClient and reads the reply; a reply that lacks a required part
 * raises TypeError. m_api is copied to a guarded local before the first wait, and no member is
 * read after it. A client already gone at the start ends the call with CancelledError, except in
 * logout(). Logout and account deletion also clear the client's token, while a sign-in only
 * returns the new one.
 */
#include "services/account/auth_service.h"

#include "net/api_client.h"
#include "net/api_exception.h"
#include "utils/json_read.h"

#include <QDateTime>

namespace {

const QString kUser = QStringLiteral("user");

// The pointer turns null when the client is destroyed. Checking it before a call, and again after
// a wait that is followed by another call, gives the caller a CancelledError instead of a null
// dereference.
QPointer<ApiClient> requireClient(const QPointer<ApiClient> &api)
{
    if (!api)
        throw CancelledError();
    return api;
}

// A missing key reads as undefined and one sent as null reads as null; both count as not given.
bool isAbsent(const QJsonValue &v)
{
    return v.isUndefined() || v.isNull();
}

// GET "/me" and its user; used directly and as the fallback of the profile
// operations whose reply may lack the user.
QCoro::Task<User> fetchMe(RequestOwner owner, QPointer<ApiClient> api)
{
    requireClient(api);
    const QString path = QStringLiteral("/me");
    const std::optional<ApiClient::Query> noQuery;
    const QJsonObject reply = co_await api->get(owner, path, noQuery);
    co_return AuthService::readRequiredUser(reply);
}

// The reply's user when it carries one, else a fresh "/me".
QCoro::Task<User> userOrMe(RequestOwner owner, QJsonObject reply, QPointer<ApiClient> api)
{
    // Anything but an object, null included, leads to the second request. The reply is taken by
    // value, so it doesn't depend on the caller's copy.
    const QJsonValue u = reply.value(kUser);
    if (u.isObject())
        co_return User::fromJson(u.toObject());
    requireClient(api);
    User fresh = co_await fetchMe(owner, api);
    co_return fresh;
}

QJsonValue toJson(const QString &text)
{
    return QJsonValue(text);
}

} // namespace

AuthService::AuthService(ApiClient *api) : m_api(api) {}

// --- bodies ------------------------------------------------------------------

QJsonObject AuthService::toObject(const Body &body)
{
    // A JSON object holds one value for a key and doesn't keep the order of insertion: a key that
    // came twice in the body would be left with its later value.
    QJsonObject o;
    for (const auto &[key, value] : body)
        o.insert(key, value);
    return o;
}

AuthService::Body AuthService::loginBody(const QString &login, const QString &password)
{
    // The login goes out twice: the service reads whichever field it wants.
    // The password is sent exactly as typed.
    return {{QStringLiteral("login"), toJson(login)},
            {QStringLiteral("email"), toJson(login)},
            {QStringLiteral("password"), toJson(password)},
            {QStringLiteral("device_name"), toJson(QString::fromLatin1(kDeviceName))}};
}

// Optional parts go out only when they say something: a phone of nothing but blanks is left out,
// and " 555 " goes as "555". An empty country code or name is left out as well. The username is
// sent as the name too.
AuthService::Body AuthService::registerBody(const QString &countryCode, const QString &countryName,
                                            const QString &email, const QString &password,
                                            const std::optional<QString> &phone, const QString &username)
{
    Body b{{QStringLiteral("username"), toJson(username)},
           {QStringLiteral("name"), toJson(username)},
           {QStringLiteral("email"), toJson(email)}};
    if (phone) {
        const QString trimmed = phone->trimmed();
        if (!trimmed.isEmpty())
            b.append({QStringLiteral("phone"), toJson(trimmed)});
    }
    if (!countryCode.isEmpty())
        b.append({QStringLiteral("country_code"), toJson(countryCode)});
    if (!countryName.isEmpty())
        b.append({QStringLiteral("country_name"), toJson(countryName)});
    b.append({QStringLiteral("password"), toJson(password)});
    b.append({QStringLiteral("device_name"), toJson(QString::fromLatin1(kDeviceName))});
    b.append({QStringLiteral("accept_terms"), QJsonValue(1)});
    return b;
}

// Unlike in the other bodies, the address is trimmed here, so blanks around a pasted one don't
// matter.
AuthService::Body AuthService::forgotPasswordBody(const QString &email)
{
    return {{QStringLiteral("email"), toJson(email.trimmed())}};
}

AuthService::Body AuthService::deleteAccountBody(const QString &password)
{
    return {{QStringLiteral("password"), toJson(password)},
            {QStringLiteral("confirm"), toJson(QString::fromLatin1(kDeleteConfirmWord))}};
}

AuthService::Body AuthService::setChatLockPinBody(const QString &pin, const std::optional<QString> &currentPin)
{
    Body b{{QStringLiteral("pin"), toJson(pin)}};
    if (currentPin && !currentPin->isEmpty())
        b.append({QStringLiteral("current_pin"), toJson(*currentPin)});
    return b;
}

AuthService::Body AuthService::removeChatLockPinBody(const QString &currentPin)
{
    return {{QStringLiteral("current_pin"), toJson(currentPin)}};
}

// Both flags go out each time: to change one, the caller passes the other at its present value.
AuthService::Body AuthService::privacyBody(bool hideEmail, bool hidePhone)
{
    return {{QStringLiteral("hide_email"), QJsonValue(hideEmail)},
            {QStringLiteral("hide_phone"), QJsonValue(hidePhone)}};
}

// The new password fills both fields, so they can't differ. Comparing two entries typed by the
// user has to happen before this.
AuthService::Body AuthService::changePasswordBody(const QString &currentPassword, const QString &newPassword)
{
    return {{QStringLiteral("current_password"), toJson(currentPassword)},
            {QStringLiteral("password"), toJson(newPassword)},
            {QStringLiteral("password_confirmation"), toJson(newPassword)}};
}

AuthService::Body AuthService::accountBody(const std::optional<QString> &countryCode, const QString &email,
                                           const QString &phone, const std::optional<QString> &username)
{
    Body b;
    // No username: the service keeps the stored one.
    if (username)
        b.append({QStringLiteral("username"), toJson(*username)});
    b.append({QStringLiteral("email"), toJson(email)});
    b.append({QStringLiteral("phone"), toJson(phone)});
    // Given but empty still goes out: that is how the code is cleared.
    if (countryCode)
        b.append({QStringLiteral("country_code"), toJson(*countryCode)});
    return b;
}

// --- replies -----------------------------------------------------------------

AuthResult AuthService::readAuthReply(const QJsonObject &reply)
{
    // Both halves are required: a user without a token, or the reverse, is refused, so no
    // half-made sign-in gets out. The token is only returned; handing it to the client is left to
    // the caller.
    const QJsonValue user = reply.value(kUser);
    const QJsonValue token = reply.value(QStringLiteral("token"));
    if (!user.isObject() || !token.isString())
        throw TypeError(QStringLiteral("Invalid sign-in response"));
    return AuthResult{User::fromJson(user.toObject()), token.toString()};
}

User AuthService::readRequiredUser(const QJsonObject &reply)
{
    const QJsonValue user = reply.value(kUser);
    if (!user.isObject())
        throw TypeError(QStringLiteral("Invalid user response"));
    return User::fromJson(user.toObject());
}

// Gives a user with a picture a time stamp, and prefers a picture address sent beside the user to
// the one inside. With nowMs 9000, a user stamped 500 keeps 500 when no avatar_url comes; with
// one, the user gets that address and 9000. A missing stamp or 0 becomes 9000 if the user has a
// picture.
User AuthService::readAvatarUser(const QJsonObject &reply, qint64 nowMs)
{
    User user = User::fromJson(reply.value(kUser).toObject());
    if (user.avatarUrl() && !user.avatarUrl()->isEmpty() && (!user.updatedAtMs() || *user.updatedAtMs() == 0)) {
        user = user.copyWith(UserChanges{.updatedAtMs = nowMs});
    }
    const std::optional<QString> separate = JsonRead::textOf(reply.value(QStringLiteral("avatar_url")));
    if (separate && !separate->isEmpty())
        user = user.copyWith(UserChanges{.avatarUrl = *separate, .updatedAtMs = nowMs});
    return user;
}

// --- requests ----------------------------------------------------------------

QCoro::Task<User> AuthService::me(RequestOwner owner)
{
    // No requireClient() here: fetchMe() makes the check, and its exception reaches the caller
    // through the wait.
    const QPointer<ApiClient> api = m_api;
    User user = co_await fetchMe(owner, api);
    co_return user;
}

// The strings come in by value: a coroutine keeps such parameters in its frame, while a reference
// could dangle once the caller moves on.
QCoro::Task<AuthResult> AuthService::login(RequestOwner owner, QString login, QString password)
{
    const QPointer<ApiClient> api = requireClient(m_api);
    const QString path = QStringLiteral("/login");
    const std::optional<QJsonValue> body = QJsonValue(toObject(loginBody(login, password)));
    const QJsonObject reply = co_await api->post(owner, path, body, false);
    co_return readAuthReply(reply);
}

QCoro::Task<AuthResult> AuthService::registerAccount(RequestOwner owner, QString countryCode, QString countryName,
                                                     QString email, QString password, std::optional<QString> phone,
                                                     QString username)
{
    const QPointer<ApiClient> api = requireClient(m_api);
    const QString path = QStringLiteral("/register");
    const std::optional<QJsonValue> body =
        QJsonValue(toObject(registerBody(countryCode, countryName, email, password, phone, username)));
    const QJsonObject reply = co_await api->post(owner, path, body, false);
    co_return readAuthReply(reply);
}

QCoro::Task<QString> AuthService::forgotPassword(RequestOwner owner, QString email)
{
    const QPointer<ApiClient> api = requireClient(m_api);
    const QString path = QStringLiteral("/forgot-password");
    const std::optional<QJsonValue> body = QJsonValue(toObject(forgotPasswordBody(email)));
    const QJsonObject reply = co_await api->post(owner, path, body, false);
    const QJsonValue message = reply.value(QStringLiteral("message"));
    // A reply without a message still counts as success and gets the fixed text; a message of
    // another type is an error.
    if (isAbsent(message))
        co_return QString::fromLatin1(kResetSentText);
    if (!message.isString())
        throw TypeError(QStringLiteral("Invalid reset response"));
    co_return message.toString();
}

// There are three outcomes: true, false, or nothing when the service didn't say. Callers must not
// take nothing for a refusal. A value of another type, such as the text "true", throws.
QCoro::Task<std::optional<bool>> AuthService::checkUsernameAvailable(RequestOwner owner, QString username)
{
    const QPointer<ApiClient> api = requireClient(m_api);
    const QString path = QStringLiteral("/username-check");
    const std::optional<ApiClient::Query> query = ApiClient::Query{{QStringLiteral("username"), username}};
    const QJsonObject reply = co_await api->get(owner, path, query, false);
    const QJsonValue available = reply.value(QStringLiteral("available"));
    if (isAbsent(available))
        co_return std::nullopt;
    if (!available.isBool())
        throw TypeError(QStringLiteral("Invalid username check response"));
    co_return available.toBool();
}

// Unlike in the other requests, a missing client ends this one quietly. The post comes before the
// token is cleared, so the request goes out while the client still has it.
QCoro::Task<void> AuthService::logout(RequestOwner owner)
{
    const QPointer<ApiClient> api = m_api;
    if (!api)
        co_return;
    try {
        const QString path = QStringLiteral("/logout");
        const std::optional<QJsonValue> noBody;
        co_await api->post(owner, path, noBody);
    } catch (...) {
        // Signing out never depends on the service answering.
    }
    if (!api)
        co_return;
    const std::optional<QString> none;
    // This stands outside the try: a failure to clear the token does reach the caller.
    co_await api->setToken(none);
}

// Stricter than logout(): when the post throws, the exception leaves before the token is touched,
// so the sign-in is kept.
QCoro::Task<void> AuthService::deleteAccount(RequestOwner owner, QString password)
{
    const QPointer<ApiClient> api = requireClient(m_api);
    const QString path = QStringLiteral("/account/delete");
    const std::optional<QJsonValue> body = QJsonValue(toObject(deleteAccountBody(password)));
    co_await api->post(owner, path, body);
    requireClient(api);
    const std::optional<QString> none;
    co_await api->setToken(none);
}

// The reply may come without the user; userOrMe() then asks "/me", which makes two requests. An
// exception from the second one doesn't mean that the PIN was left unchanged.
QCoro::Task<User> AuthService::setChatLockPin(RequestOwner owner, QString pin, std::optional<QString> currentPin)
{
    const QPointer<ApiClient> api = requireClient(m_api);
    const QString path = QStringLiteral("/profile/chat-lock-pin");
    const std::optional<QJsonValue> body = QJsonValue(toObject(setChatLockPinBody(pin, currentPin)));
    const QJsonObject reply = co_await api->post(owner, path, body);
    User user = co_await userOrMe(owner, reply, api);
    co_return user;
}

QCoro::Task<User> AuthService::removeChatLockPin(RequestOwner owner, QString currentPin)
{
    const QPointer<ApiClient> api = requireClient(m_api);
    const QString path = QStringLiteral("/profile/chat-lock-pin");
    const std::optional<QJsonValue> body = QJsonValue(toObject(removeChatLockPinBody(currentPin)));
    const QJsonObject reply = co_await api->del(owner, path, body);
    User user = co_await userOrMe(owner, reply, api);
    co_return user;
}

QCoro::Task<User> AuthService::updatePrivacy(RequestOwner owner, bool hideEmail, bool hidePhone)
{
    const QPointer<ApiClient> api = requireClient(m_api);
    const QString path = QStringLiteral("/profile/privacy");
    const std::optional<QJsonValue> body = QJsonValue(toObject(privacyBody(hideEmail, hidePhone)));
    const QJsonObject reply = co_await api->post(owner, path, body);
    // There is no "/me" fallback here: a reply without the user throws even though the request
    // itself was answered.
    co_return readRequiredUser(reply);
}

QCoro::Task<void> AuthService::changePassword(RequestOwner owner, QString currentPassword, QString newPassword)
{
    const QPointer<ApiClient> api = requireClient(m_api);
    const QString path = QStringLiteral("/profile/password");
    const std::optional<QJsonValue> body = QJsonValue(toObject(changePasswordBody(currentPassword, newPassword)));
    // The reply is dropped, so the caller learns of a failure only through an exception.
    co_await api->post(owner, path, body);
}

QCoro::Task<User> AuthService::updateAccount(RequestOwner owner, std::optional<QString> countryCode, QString email,
                                             QString phone, std::optional<QString> username)
{
    const QPointer<ApiClient> api = requireClient(m_api);
    const QString path = QStringLiteral("/profile/account");
    const std::optional<QJsonValue> body = QJsonValue(toObject(accountBody(countryCode, email, phone, username)));
    const QJsonObject reply = co_await api->post(owner, path, body);
    co_return readRequiredUser(reply);
}

QCoro::Task<User> AuthService::deleteAvatar(RequestOwner owner)
{
    const QPointer<ApiClient> api = requireClient(m_api);
    const QString path = QStringLiteral("/profile/avatar");
    const std::optional<QJsonValue> noBody;
    const QJsonObject reply = co_await api->del(owner, path, noBody);
    User user = co_await userOrMe(owner, reply, api);
    co_return user;
}

QCoro::Task<User> AuthService::uploadAvatar(RequestOwner owner, QByteArray bytes, QString filePath)
{
    const QPointer<ApiClient> api = requireClient(m_api);
    const QString path = QStringLiteral("/profile/avatar");
    // A file path wins over bytes when both are given, and exactly one of the two optionals is
    // filled. With neither, an empty byte array is sent.
    const bool usePath = !filePath.isEmpty();
    const std::optional<QByteArray> sendBytes = usePath ? std::nullopt : std::optional<QByteArray>(bytes);
    const std::optional<QString> sendPath = usePath ? std::optional<QString>(filePath) : std::nullopt;
    // Type and file name are fixed whichever source is used, so the caller has to supply a JPEG
    // image.
    const std::optional<QString> mime = QStringLiteral("image/jpeg");
    const QString field = QStringLiteral("avatar");
    const QString fileName = QStringLiteral("avatar.jpg");
    const QMap<QString, QString> noFields;
    const ApiClient::Progress noProgress;
    const QJsonObject reply =
        co_await api->postMultipart(owner, path, sendBytes, mime, field, sendPath, fileName, noFields, noProgress);
    // Checked before readAvatarUser(), which would read a missing user as an empty object rather
    // than throw. On this path a separate avatar_url in the reply goes unused.
    if (!reply.value(kUser).isObject()) {
        requireClient(api);
        User fresh = co_await fetchMe(owner, api);
        co_return fresh;
    }
    co_return readAvatarUser(reply, QDateTime::currentMSecsSinceEpoch());
}
