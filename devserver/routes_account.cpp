/*
 * Registers the routes that open, show and end a sign-in. Login and register are open to anyone
 * and answer with a new token and the user's own view of the account. The other two go through
 * apiAuthed, so their handlers find the caller in req.userId.
 */
#include "dev_service.h"

#include <QJsonArray>
#include <QRegularExpression>

// Sign-in, registration and the signed-in user.
void DevService::registerAccountRoutes()
{
    api("POST", QStringLiteral("/login"), [this](DevRequest &req) {
        const auto body = jsonBody(req);
        if (!body)
            return DevResponse::error(400, QStringLiteral("Malformed JSON body"));
        // "login" wins; "email" is read only when "login" is missing, empty or not a string.
        QString login = body->value(QStringLiteral("login")).toString();
        if (login.isEmpty())
            login = body->value(QStringLiteral("email")).toString();
        const QString password = body->value(QStringLiteral("password")).toString();
        const auto id = userIdByLogin(login);
        // An unknown login and a wrong password get the same answer, so the reply does not tell
        // which accounts exist. The id is tested first because the password check dereferences it.
        if (!id || !checkPassword(users[*id], password))
            return validationError(QStringLiteral("login"), QStringLiteral("The provided credentials are incorrect."));
        return DevResponse::json(QJsonObject{{QStringLiteral("token"), issueToken(*id)},
                                             {QStringLiteral("user"), userJson(users[*id], true)}});
    });

    api("POST", QStringLiteral("/register"), [this](DevRequest &req) {
        const auto body = jsonBody(req);
        if (!body)
            return DevResponse::error(400, QStringLiteral("Malformed JSON body"));
        // Name and email lose outer spaces, but the password is kept exactly as typed.
        const QString username = body->value(QStringLiteral("username")).toString().trimmed();
        const QString email = body->value(QStringLiteral("email")).toString().trimmed();
        const QString password = body->value(QStringLiteral("password")).toString();
        static const QRegularExpression usernameRe(QStringLiteral("^[A-Za-z0-9_]{3,32}$"));
        if (!usernameRe.match(username).hasMatch())
            return validationError(QStringLiteral("username"), QStringLiteral("The username format is invalid."));
        if (!email.contains(QLatin1Char('@')))
            return validationError(QStringLiteral("email"), QStringLiteral("The email must be a valid email address."));
        if (password.size() < 8)
            return validationError(QStringLiteral("password"),
                                   QStringLiteral("The password must be at least 8 characters."));
        // Only the number 1 is accepted: toInt turns true, the text "1" or a missing value into 0.
        if (body->value(QStringLiteral("accept_terms")).toInt() != 1)
            return validationError(QStringLiteral("accept_terms"), QStringLiteral("The terms must be accepted."));
        // Case is ignored because userIdByLogin ignores it too; "Bob" beside "bob" would make
        // sign-in ambiguous. A username cannot equal someone's email, since it may not contain the
        // "@" an email needs.
        for (const DevUser &u : std::as_const(users)) {
            if (u.username.compare(username, Qt::CaseInsensitive) == 0)
                return validationError(QStringLiteral("username"),
                                       QStringLiteral("The username has already been taken."));
            if (u.email.compare(email, Qt::CaseInsensitive) == 0)
                return validationError(QStringLiteral("email"), QStringLiteral("The email has already been taken."));
        }
        const qint64 id = addUser(username, email, password, body->value(QStringLiteral("name")).toString());
        // Taken after addUser, because inserting into the hash can move its entries and addUser
        // stored a copy.
        DevUser &u = users[id];
        u.phone = body->value(QStringLiteral("phone")).toString();
        u.countryCode = body->value(QStringLiteral("country_code")).toString();
        u.countryName = body->value(QStringLiteral("country_name")).toString();
        return DevResponse::json(
            QJsonObject{{QStringLiteral("token"), issueToken(id)}, {QStringLiteral("user"), userJson(u, true)}}, 201);
    });

    apiAuthed("GET", QStringLiteral("/me"), [this](DevRequest &req) {
        return DevResponse::json(QJsonObject{{QStringLiteral("user"), userJson(users[req.userId], true)}});
    });

    apiAuthed("POST", QStringLiteral("/logout"), [this](DevRequest &req) {
        // authed has already checked the prefix, so cutting seven characters leaves the token.
        // Only this sign-in ends; the user's other tokens stay.
        const QString token = QString::fromUtf8(req.header("authorization").mid(7));
        tokens.remove(token);
        return DevResponse::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("Logged out")}});
    });
}
