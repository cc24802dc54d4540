/*
 * Lets a user read and change the state the service holds about them, with the handlers working
 * directly on the shared users, tokens, media and chat.locks containers. A handler that takes
 * input parses it, answers at the first failed check, and writes only after the last one, so a
 * refused request leaves the stored data as it was. The PIN is kept as a salted hash, and an empty
 * hash means that no PIN is set. Avatar bytes go into media under the path kept in avatarUrl,
 * which is where the routes from registerMediaRoutes look them up, so the two must change
 * together.
 */
#include "dev_form.h"
#include "dev_service.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QRegularExpression>

// Profile, privacy, password, chat-lock PIN, avatar, account deletion,
// password reset, username check and presence.
namespace {

QByteArray newSalt()
{
    // The 16 bytes start out uninitialized, which is fine only because the loop overwrites each of
    // them. The bound of bounded() is exclusive, so 256 gives the full byte range 0 to 255, drawn
    // from the system's random source.
    QByteArray out(16, Qt::Uninitialized);
    for (char &c : out)
        c = char(QRandomGenerator::system()->bounded(256));
    return out;
}

// PBKDF2 over SHA-256 with 2000 rounds and a 32-byte result. The same secret and salt give the
// same bytes, which is what pinMatches relies on; changing the rounds or the length makes hashes
// already stored stop matching.
QByteArray hashSecret(const QString &secret, const QByteArray &salt)
{
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, secret.toUtf8(), salt, 2000, 32);
}

// Hashes the candidate with the user's stored salt and compares the results. The empty check comes
// first, so a user without a PIN matches nothing and no hash is computed for them.
bool pinMatches(const DevUser &u, const QString &pin)
{
    return !u.pinHash.isEmpty() && hashSecret(pin, u.pinSalt) == u.pinHash;
}

// Accepts true, the number 1 and the string "1" as set. Everything else counts as off, including a
// missing field, null, 2 and the string "true", because the QJsonValue conversions fall back to
// false, 0 or an empty string on another type.
bool flagValue(const QJsonValue &v)
{
    return v.toBool() || v.toInt() == 1 || v.toString() == QLatin1String("1");
}

// Shared by the account route and the username check, so both judge a name alike. The static local
// is compiled once, on first use, and the returned reference stays valid afterwards.
const QRegularExpression &usernamePattern()
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_]{3,32}$"));
    return re;
}

// PINs are handled as text, so leading zeros count: "0123" is a valid PIN and differs from
// "00123". A PIN sent as a JSON number reads as an empty string and fails here.
const QRegularExpression &pinPattern()
{
    static const QRegularExpression re(QStringLiteral("^[0-9]{4,6}$"));
    return re;
}

// 5,242,880 bytes; an upload of exactly this size still passes, since the check refuses only
// larger ones.
constexpr qsizetype kMaxAvatarBytes = 5 * 1024 * 1024;

} // namespace

// The handlers capture this and run later, when requests arrive, so the service must outlive its
// registered routes.
void DevService::registerProfileRoutes()
{
    apiAuthed("POST", QStringLiteral("/profile/account"), [this](DevRequest &req) {
        const auto body = jsonBody(req);
        if (!body)
            return DevResponse::error(400, QStringLiteral("Malformed JSON body"));
        // A reference into users, so the assignments further down change the stored record itself.
        // Nothing may be added to or removed from users while it is in use.
        DevUser &u = users[req.userId];
        // Without a username (absent or null) the stored one stays.
        const QJsonValue sentUsername = body->value(QStringLiteral("username"));
        const bool changesUsername = !sentUsername.isUndefined() && !sentUsername.isNull();
        // A username that is present but not a string becomes empty here, and the pattern then
        // refuses it.
        const QString username = changesUsername ? sentUsername.toString().trimmed() : u.username;
        // Email is required on each call: a missing one reads as empty and fails the test for "@".
        // A missing phone is accepted and clears the stored number.
        const QString email = body->value(QStringLiteral("email")).toString().trimmed();
        const QString phone = body->value(QStringLiteral("phone")).toString().trimmed();
        if (changesUsername && !usernamePattern().match(username).hasMatch())
            return validationError(QStringLiteral("username"), QStringLiteral("The username format is invalid."));
        if (!email.contains(QLatin1Char('@')))
            return validationError(QStringLiteral("email"), QStringLiteral("The email must be a valid email address."));
        for (const DevUser &other : std::as_const(users)) {
            // Skips the user's own record, so sending an unchanged email or username is not taken
            // for a clash.
            if (other.id == u.id)
                continue;
            // Names that differ only in case count as the same: with "Anna" stored for someone
            // else, "anna" is taken. A kept username is not compared again.
            if (changesUsername && other.username.compare(username, Qt::CaseInsensitive) == 0)
                return validationError(QStringLiteral("username"),
                                       QStringLiteral("The username has already been taken."));
            if (other.email.compare(email, Qt::CaseInsensitive) == 0)
                return validationError(QStringLiteral("email"), QStringLiteral("The email has already been taken."));
        }
        u.username = username;
        u.email = email;
        u.phone = phone;
        // Unlike the phone, a country code that is not sent keeps its stored value.
        if (body->contains(QStringLiteral("country_code")))
            u.countryCode = body->value(QStringLiteral("country_code")).toString().trimmed();
        u.updatedAt = now();
        return DevResponse::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("Account updated.")},
                                             {QStringLiteral("user"), userJson(u, true)}});
    });

    apiAuthed("POST", QStringLiteral("/profile/privacy"), [this](DevRequest &req) {
        const auto body = jsonBody(req);
        if (!body)
            return DevResponse::error(400, QStringLiteral("Malformed JSON body"));
        DevUser &u = users[req.userId];
        // Both flags are written on each call, so a client has to send both: leaving out
        // hide_phone turns it off.
        u.hideEmail = flagValue(body->value(QStringLiteral("hide_email")));
        u.hidePhone = flagValue(body->value(QStringLiteral("hide_phone")));
        u.updatedAt = now();
        return DevResponse::json(QJsonObject{{QStringLiteral("user"), userJson(u, true)}});
    });

    apiAuthed("POST", QStringLiteral("/profile/password"), [this](DevRequest &req) {
        const auto body = jsonBody(req);
        if (!body)
            return DevResponse::error(400, QStringLiteral("Malformed JSON body"));
        DevUser &u = users[req.userId];
        const QString current = body->value(QStringLiteral("current_password")).toString();
        const QString password = body->value(QStringLiteral("password")).toString();
        const QString confirmation = body->value(QStringLiteral("password_confirmation")).toString();
        // The current password is checked first, so the rules for the new one are reported only to
        // a caller who knows the old one.
        if (!checkPassword(u, current))
            return validationError(QStringLiteral("current_password"),
                                   QStringLiteral("The current password is incorrect."));
        // size() counts UTF-16 units, so a character outside the BMP counts as two.
        if (password.size() < 8)
            return validationError(QStringLiteral("password"),
                                   QStringLiteral("The password must be at least 8 characters."));
        if (password != confirmation)
            return validationError(QStringLiteral("password"),
                                   QStringLiteral("The password confirmation does not match."));
        setPassword(u, password);
        u.updatedAt = now();
        return DevResponse::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("Password changed.")}});
    });

    // Sets the first PIN and also replaces an existing one; only the replacement needs
    // current_pin.
    apiAuthed("POST", QStringLiteral("/profile/chat-lock-pin"), [this](DevRequest &req) {
        const auto body = jsonBody(req);
        if (!body)
            return DevResponse::error(400, QStringLiteral("Malformed JSON body"));
        DevUser &u = users[req.userId];
        const QString pin = body->value(QStringLiteral("pin")).toString();
        if (!pinPattern().match(pin).hasMatch())
            return validationError(QStringLiteral("pin"), QStringLiteral("The PIN must be 4 to 6 digits."));
        if (!u.pinHash.isEmpty()) {
            const QString current = body->value(QStringLiteral("current_pin")).toString();
            if (current.isEmpty())
                return validationError(QStringLiteral("current_pin"), QStringLiteral("The current PIN is required."));
            if (!pinMatches(u, current))
                return validationError(QStringLiteral("current_pin"), QStringLiteral("The current PIN is incorrect."));
        }
        // Each new PIN gets its own salt. The salt has to be stored before hashing, because
        // hashSecret reads it from the record and pinMatches will use that same value later.
        u.pinSalt = newSalt();
        u.pinHash = hashSecret(pin, u.pinSalt);
        u.updatedAt = now();
        return DevResponse::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("Chat lock PIN saved.")},
                                             {QStringLiteral("user"), userJson(u, true)}});
    });

    // Answers without the user, as the service may: the client fetches /me.
    apiAuthed("DELETE", QStringLiteral("/profile/chat-lock-pin"), [this](DevRequest &req) {
        const auto body = jsonBody(req);
        if (!body)
            return DevResponse::error(400, QStringLiteral("Malformed JSON body"));
        DevUser &u = users[req.userId];
        // Tested before current_pin, so a user without a PIN is told that instead of being asked
        // for one.
        if (u.pinHash.isEmpty())
            return validationError(QStringLiteral("current_pin"), QStringLiteral("No chat lock PIN is set."));
        const QString current = body->value(QStringLiteral("current_pin")).toString();
        if (current.isEmpty())
            return validationError(QStringLiteral("current_pin"), QStringLiteral("The current PIN is required."));
        if (!pinMatches(u, current))
            return validationError(QStringLiteral("current_pin"), QStringLiteral("The current PIN is incorrect."));
        // The empty hash is what marks the PIN as unset, so the next POST will not ask for a
        // current one.
        u.pinSalt.clear();
        u.pinHash.clear();
        u.updatedAt = now();
        // Without a PIN no lock could ever be opened again: they all go.
        for (auto it = chat.locks.begin(); it != chat.locks.end();) {
            // The second half of a lock entry is the user's id; other users' locks stay. erase()
            // returns the next iterator, so the loop steps forward itself only when it keeps an
            // entry.
            if (it->second == u.id)
                it = chat.locks.erase(it);
            else
                ++it;
        }
        return DevResponse::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("Chat lock PIN removed.")}});
    });

    apiAuthed("POST", QStringLiteral("/profile/avatar"), [this](DevRequest &req) {
        const auto parts = parseFormData(req.header("content-type"), req.body);
        if (!parts)
            return DevResponse::error(400, QStringLiteral("Malformed multipart body"));
        const DevFormPart *file = findFormPart(*parts, "avatar", true);
        if (!file || file->data.isEmpty())
            return validationError(QStringLiteral("avatar"), QStringLiteral("The avatar field is required."));
        // Lowercased first, so a part declared as "Image/PNG" is accepted too.
        if (!file->contentType.toLower().startsWith("image/"))
            return validationError(QStringLiteral("avatar"), QStringLiteral("The avatar must be an image."));
        if (file->data.size() > kMaxAvatarBytes)
            return validationError(QStringLiteral("avatar"),
                                   QStringLiteral("The avatar may not be greater than 5 MB."));
        DevUser &u = users[req.userId];
        // Drops the old picture while its path is still known; once avatarUrl is overwritten,
        // nothing here could find that entry again.
        if (!u.avatarUrl.isEmpty())
            media.remove(u.avatarUrl);
        // Raised before the path is built, so each upload gets a new URL and a picture cached
        // under the old one is not shown in its place. For user 7 at version 2 the path becomes
        // /avatars/7/3.jpg.
        ++u.avatarVersion;
        // Server-chosen name: nothing of the upload's own file name reaches a path.
        u.avatarUrl = QStringLiteral("/avatars/%1/%2.jpg").arg(u.id).arg(u.avatarVersion);
        putMedia(u.avatarUrl, file->data, "image/jpeg");
        u.updatedAt = now();
        return DevResponse::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("Avatar updated.")},
                                             {QStringLiteral("user"), userJson(u, true)},
                                             {QStringLiteral("avatar_url"), u.avatarUrl}});
    });

    // Answers without the user as well.
    apiAuthed("DELETE", QStringLiteral("/profile/avatar"), [this](DevRequest &req) {
        DevUser &u = users[req.userId];
        if (!u.avatarUrl.isEmpty())
            media.remove(u.avatarUrl);
        // avatarVersion is kept, so the next upload does not reuse the path of the removed
        // picture. Without an avatar the request still succeeds.
        u.avatarUrl.clear();
        u.updatedAt = now();
        return DevResponse::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("Avatar removed.")}});
    });

    apiAuthed("POST", QStringLiteral("/account/delete"), [this](DevRequest &req) {
        const auto body = jsonBody(req);
        if (!body)
            return DevResponse::error(400, QStringLiteral("Malformed JSON body"));
        // The word must match exactly, so "delete" is refused.
        if (body->value(QStringLiteral("confirm")).toString() != QLatin1String("DELETE"))
            return validationError(QStringLiteral("confirm"), QStringLiteral("Type DELETE to confirm."));
        if (!checkPassword(users[req.userId], body->value(QStringLiteral("password")).toString()))
            return validationError(QStringLiteral("password"), QStringLiteral("The password is incorrect."));
        const qint64 id = req.userId;
        // Has to come before users.remove(), since the path is read from the record; operator[]
        // after the removal would create a blank user under the same id.
        if (!users[id].avatarUrl.isEmpty())
            media.remove(users[id].avatarUrl);
        users.remove(id);
        // Drops each token that maps to this user, so their sessions on other devices end along
        // with this one.
        for (auto it = tokens.begin(); it != tokens.end();) {
            if (*it == id)
                it = tokens.erase(it);
            else
                ++it;
        }
        return DevResponse::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("Account deleted.")}});
    });

    // The same answer whether or not the address is known.
    api("POST", QStringLiteral("/forgot-password"), [](DevRequest &req) {
        // Only the form of the address is checked. The handler captures nothing and so cannot look
        // at users; no mail is sent and no state changes.
        const auto body = jsonBody(req);
        if (!body)
            return DevResponse::error(400, QStringLiteral("Malformed JSON body"));
        const QString email = body->value(QStringLiteral("email")).toString().trimmed();
        if (!email.contains(QLatin1Char('@')))
            return validationError(QStringLiteral("email"), QStringLiteral("The email must be a valid email address."));
        return DevResponse::json(
            QJsonObject{{QStringLiteral("message"), QStringLiteral("We have emailed your password reset link.")}});
    });

    api("GET", QStringLiteral("/username-check"), [this](DevRequest &req) {
        const QString username = req.queryValue(QStringLiteral("username")).trimmed();
        if (username.isEmpty())
            return validationError(QStringLiteral("username"), QStringLiteral("The username field is required."));
        // A badly formed name such as "ab" is answered as not available, not as an error; only an
        // empty one is an error. Pattern and case-blind comparison match the account route, so
        // keep the two in step.
        bool available = usernamePattern().match(username).hasMatch();
        for (const DevUser &u : std::as_const(users)) {
            if (u.username.compare(username, Qt::CaseInsensitive) == 0)
                available = false;
        }
        return DevResponse::json(QJsonObject{{QStringLiteral("available"), available}});
    });

    apiAuthed("POST", QStringLiteral("/presence/ping"), [this](DevRequest &req) {
        // Touches lastSeen only; updatedAt stays, as the profile itself has not changed.
        users[req.userId].lastSeen = now();
        return DevResponse::json(QJsonObject{{QStringLiteral("ok"), true}});
    });
}
