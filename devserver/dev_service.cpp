/*
 * Builds an in-memory HTTP service: the constructor registers each area's routes on one local
 * server, and their handlers work on shared user and token tables. A request to a signed-in route
 * first passes through authed, which turns the bearer token into a user id for the real handler.
 * Accounts are made by addUser, found by userIdByLogin and shown by userJson, which withholds what
 * a user hid from others. Changes made by requests are reported to the conversation list cache by
 * a hook on the server.
 */
#include "dev_service.h"
#include "seed_media.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPasswordDigestor>
#include <QRandomGenerator>

namespace {
// The bytes come from the system's generator because they become salts and sign-in tokens.
// bounded(256) leaves out 256 itself, so each byte is 0 to 255, and the loop must fill the array
// since it starts uninitialized.
QByteArray randomBytes(int n)
{
    QByteArray out(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        out[i] = char(QRandomGenerator::system()->bounded(256));
    return out;
}

// An invalid time gives a null string, so no text is made up for a date that was not set.
QString isoUtc(const QDateTime &t)
{
    return t.isValid() ? t.toUTC().toString(Qt::ISODateWithMs) : QString();
}
} // namespace

DevService::DevService(QObject *parent) : QObject(parent), m_http(this)
{
    registerAccountRoutes();
    registerProfileRoutes();
    registerMediaRoutes();
    registerChatRoutes();
    registerGroupRoutes();
    registerCallRoutes();
    registerSafetyRoutes();
    registerBillingRoutes();
    // Raising the generation number is enough here: no kept reply is deleted, and a request not
    // known to be a pure read counts as a change.
    m_http.setAfterHandle([this](const DevRequest &req) {
        if (!isPureRead(req))
            listsChanged();
    });
}

bool DevService::start(quint16 port)
{
    return m_http.listen(port);
}

QString DevService::apiBase() const
{
    return origin() + QStringLiteral("/api");
}

QString DevService::origin() const
{
    // The port is read from the server, so the address is useful only once start has succeeded,
    // above all when port 0 was asked for.
    return QStringLiteral("http://127.0.0.1:") + QString::number(m_http.port());
}

void DevService::api(const QByteArray &method, const QString &pattern, DevHttpServer::Handler handler)
{
    m_http.route(method, QStringLiteral("/api") + pattern, std::move(handler));
}

void DevService::apiAuthed(const QByteArray &method, const QString &pattern, DevHttpServer::Handler handler)
{
    api(method, pattern, authed(std::move(handler)));
}

DevHttpServer::Handler DevService::authed(DevHttpServer::Handler handler)
{
    // The check runs at each request, not at registration, so a token removed by a logout fails
    // from the next request on.
    return [this, handler = std::move(handler)](DevRequest &req) -> DevResponse {
        const QByteArray auth = req.header("authorization");
        if (!auth.startsWith("Bearer "))
            return DevResponse::error(401, QStringLiteral("Unauthenticated."));
        // Skips the seven characters of "Bearer ".
        const QString token = QString::fromUtf8(auth.mid(7));
        const auto it = tokens.constFind(token);
        // A token whose user no longer exists is refused too. Handlers rely on this: they use
        // users[req.userId], which would otherwise insert a blank account.
        if (it == tokens.constEnd() || !users.contains(*it))
            return DevResponse::error(401, QStringLiteral("Unauthenticated."));
        req.userId = *it;
        return handler(req);
    };
}

// An empty body counts as an empty object, so handlers see missing fields. Broken JSON, or a top
// level that is not an object, gives nullopt, which callers answer with 400.
std::optional<QJsonObject> DevService::jsonBody(const DevRequest &request)
{
    if (request.body.isEmpty())
        return QJsonObject();
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

DevResponse DevService::validationError(const QString &field, const QString &message)
{
    QJsonObject errors{{field, QJsonArray{message}}};
    return DevResponse::json(QJsonObject{{QStringLiteral("message"), message}, {QStringLiteral("errors"), errors}},
                             422);
}

void DevService::setPassword(DevUser &user, const QString &password)
{
    // Each call draws a new salt, so salt and hash must be replaced together. checkPassword
    // repeats the same 2000 rounds and 32 bytes; changing them in one place only makes every
    // password fail.
    user.passwordSalt = randomBytes(16);
    user.passwordHash =
        QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), user.passwordSalt, 2000, 32);
}

bool DevService::checkPassword(const DevUser &user, const QString &password) const
{
    const QByteArray hash =
        QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), user.passwordSalt, 2000, 32);
    return !user.passwordHash.isEmpty() && hash == user.passwordHash;
}

qint64 DevService::addUser(const QString &username, const QString &email, const QString &password, const QString &name)
{
    // Does not look for duplicates, so callers must check first, as the register route does. The
    // table keeps a copy: later edits must go through users.
    DevUser u;
    u.id = nextId();
    u.username = username;
    u.name = name.isEmpty() ? username : name;
    u.email = email;
    u.createdAt = u.updatedAt = now();
    setPassword(u, password);
    users.insert(u.id, u);
    return u.id;
}

std::optional<qint64> DevService::userIdByLogin(const QString &login) const
{
    // Both sides are lower-cased, so "Bob" finds "bob". The scan stops at the first match in no
    // set order, which is why logins must be unique.
    const QString l = login.trimmed().toLower();
    for (auto it = users.cbegin(); it != users.cend(); ++it) {
        if (it->email.toLower() == l || it->username.toLower() == l)
            return it.key();
    }
    return std::nullopt;
}

QString DevService::issueToken(qint64 userId)
{
    // For user 1001 this is "1001|" and 48 hex digits. Earlier tokens stay valid, so one user can
    // be signed in several times.
    const QString token = QString::number(userId) + QLatin1Char('|') + QString::fromLatin1(randomBytes(24).toHex());
    tokens.insert(token, userId);
    return token;
}

QJsonObject DevService::userJson(const DevUser &u, bool forSelf) const
{
    // The key includes forSelf because the two views differ. A hit returns the object as first
    // built, even if the user has changed since.
    if (userJsonMemo) {
        const auto it = userJsonMemo->constFind({u.id, forSelf});
        if (it != userJsonMemo->constEnd())
            return *it;
    }
    QJsonObject o{
        {QStringLiteral("id"), u.id},
        {QStringLiteral("name"), u.name},
        {QStringLiteral("username"), u.username},
        {QStringLiteral("hide_email"), u.hideEmail},
        {QStringLiteral("hide_phone"), u.hidePhone},
        {QStringLiteral("created_at"), isoUtc(u.createdAt)},
        {QStringLiteral("updated_at"), isoUtc(u.updatedAt)},
    };
    // Others see what the user did not hide, and are told what was withheld.
    if (forSelf || !u.hideEmail)
        o.insert(QStringLiteral("email"), u.email);
    else
        o.insert(QStringLiteral("email_hidden"), true);
    // Unlike the email, an empty phone adds neither key, so nobody is told that something was
    // hidden.
    if ((forSelf || !u.hidePhone) && !u.phone.isEmpty())
        o.insert(QStringLiteral("phone"), u.phone);
    else if (!u.phone.isEmpty())
        o.insert(QStringLiteral("phone_hidden"), true);
    if (!u.countryCode.isEmpty())
        o.insert(QStringLiteral("country_code"), u.countryCode);
    if (!u.countryName.isEmpty())
        o.insert(QStringLiteral("country_name"), u.countryName);
    if (!u.avatarUrl.isEmpty())
        o.insert(QStringLiteral("avatar_url"), u.avatarUrl);
    if (u.lastSeen.isValid())
        o.insert(QStringLiteral("last_seen_at"), isoUtc(u.lastSeen));
    o.insert(QStringLiteral("is_online"), isOnline(u));
    o.insert(QStringLiteral("is_premium"), u.isPremium);
    if (u.premiumExpiresAt.isValid())
        o.insert(QStringLiteral("premium_expires_at"), isoUtc(u.premiumExpiresAt));
    if (forSelf) {
        o.insert(QStringLiteral("has_chat_lock_pin"), !u.pinHash.isEmpty());
        o.insert(QStringLiteral("stars_balance"), u.starsBalance);
        o.insert(QStringLiteral("account_balance"), u.accountBalance);
    }
    if (userJsonMemo)
        userJsonMemo->insert({u.id, forSelf}, o);
    return o;
}

void DevService::seedDemo()
{
    // Run this once: a second call would add another alice. The balance loop at the end reaches
    // only accounts that exist by then; later ones start at 0.
    addUser(QStringLiteral("alice"), QStringLiteral("alice@demo.test"), QString::fromLatin1(kDemoPassword),
            QStringLiteral("Alice Martin"));
    addUser(QStringLiteral("bob"), QStringLiteral("bob@demo.test"), QString::fromLatin1(kDemoPassword),
            QStringLiteral("Bob Okafor"));
    chat.seedDemo();
    seedDemoMedia(*this);
    // Money to spend in the wallet.
    for (DevUser &u : users)
        u.accountBalance = 50.0;
}
