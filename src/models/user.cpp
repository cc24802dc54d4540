/*
 * Reads, compares and writes immutable user records and derives what is shown for them, such as
 * the display name, the online state and the avatar address. fromJson and copyWith fill a plain
 * UserData, and the constructor splits it into a shared constant block plus an extras block that
 * stays null when its fields are all at their defaults. Readers reach those fields through
 * extras(), which supplies defaults for null. Since a built block does not change, a change means
 * building a new user.
 */
#include "models/user.h"

#include "config/api_config.h"
#include "utils/display_text.h"
#include "utils/json_read.h"

#include <QStringList>

using namespace JsonRead;

namespace {

// Rooted and without a host; resolvedAvatarUrl later hands it to ApiConfig::resolveMediaUrl.
QString avatarPathUrl(qint64 id)
{
    return QStringLiteral("/avatars/") + QString::number(id);
}

// The service sends avatars as absolute URLs, rooted paths, or storage paths
// that only the per-user "/avatars/<id>" route serves.
std::optional<QString> readAvatar(const QJsonObject &json, qint64 id)
{
    std::optional<QString> candidate = optText(json, {"avatar_url", "avatarUrl", "avatar"});
    if (candidate)
        candidate = candidate->trimmed();

    if (!candidate || candidate->isEmpty()) {
        // Only a non-blank avatar_path matters, not its text, since the route needs just the id.
        // Without one, an unset candidate stays unset and a blank one stays an empty text.
        const std::optional<QString> path = optText(json, {"avatar_path"});
        if (path && !path->trimmed().isEmpty())
            return avatarPathUrl(id);
        return candidate;
    }
    if (candidate->startsWith(QLatin1String("http")) || candidate->startsWith(QLatin1Char('/')))
        return candidate;
    // Comes after the test above, so full and rooted addresses stay untouched. For id 7,
    // "public/avatars/x.jpg" becomes "/avatars/7".
    if (candidate->contains(QLatin1String("avatars/")))
        return avatarPathUrl(id);
    return candidate;
}

void putOptional(QJsonObject &json, const char *key, const std::optional<QString> &value)
{
    // Unset fields are left out of the object, not written as null.
    if (value)
        json.insert(QLatin1String(key), *value);
}

} // namespace

User::User(UserData data)
{
    Held h;
    h.id = data.id;
    h.name = std::move(data.name);
    h.email = std::move(data.email);
    h.username = std::move(data.username);
    h.avatarUrl = std::move(data.avatarUrl);
    h.hasChatLockPin = data.hasChatLockPin;
    h.hideEmail = data.hideEmail;
    h.hidePhone = data.hidePhone;
    h.emailHidden = data.emailHidden;
    h.phoneHidden = data.phoneHidden;
    h.isOnline = data.isOnline;
    h.isPremium = data.isPremium;
    h.lastSeenAt = data.lastSeenAt;
    h.updatedAtMs = data.updatedAtMs;
    // The values are matched by position, so their order must follow the members of UserExtras.
    UserExtras x{std::move(data.phone),  std::move(data.countryCode), std::move(data.countryName),
                 std::move(data.mobile), data.starsBalance,           data.accountBalance,
                 data.premiumExpiresAt};
    // When all seven values are defaults the pointer stays null and no second block is allocated.
    if (!(x == UserExtras{}))
        h.extras = std::make_shared<const UserExtras>(std::move(x));
    d = std::make_shared<const Held>(std::move(h));
}

const std::shared_ptr<const User::Held> &User::empty()
{
    static const std::shared_ptr<const Held> none = User(UserData{}).d;
    return none;
}

bool User::Held::operator==(const Held &o) const
{
    static const UserExtras none;
    // The same block is equal without a look inside, and null compares as a block of defaults.
    const bool sameExtras = extras == o.extras || (extras ? *extras : none) == (o.extras ? *o.extras : none);
    return id == o.id && name == o.name && email == o.email && username == o.username && avatarUrl == o.avatarUrl
           && hasChatLockPin == o.hasChatLockPin && hideEmail == o.hideEmail && hidePhone == o.hidePhone
           && emailHidden == o.emailHidden && phoneHidden == o.phoneHidden && isOnline == o.isOnline
           && isPremium == o.isPremium && lastSeenAt == o.lastSeenAt && updatedAtMs == o.updatedAtMs && sameExtras;
}

const UserExtras &User::extras() const
{
    // Static, so the returned reference stays valid for a null block. Otherwise the reference
    // lives only as long as the held data.
    static const UserExtras none;
    return d->extras ? *d->extras : none;
}

UserData User::data() const
{
    const UserExtras &x = extras();
    // The designators must keep the order in which UserData declares its members, or this does not
    // compile.
    return UserData{.id = d->id,
                    .name = d->name,
                    .email = d->email,
                    .username = d->username,
                    .phone = x.phone,
                    .countryCode = x.countryCode,
                    .countryName = x.countryName,
                    .mobile = x.mobile,
                    .avatarUrl = d->avatarUrl,
                    .hasChatLockPin = d->hasChatLockPin,
                    .hideEmail = d->hideEmail,
                    .hidePhone = d->hidePhone,
                    .emailHidden = d->emailHidden,
                    .phoneHidden = d->phoneHidden,
                    .isOnline = d->isOnline,
                    .lastSeenAt = d->lastSeenAt,
                    .updatedAtMs = d->updatedAtMs,
                    .isPremium = d->isPremium,
                    .starsBalance = x.starsBalance,
                    .accountBalance = x.accountBalance,
                    .premiumExpiresAt = x.premiumExpiresAt};
}

User User::fromJson(const QJsonObject &json, const QDateTime &now)
{
    UserData u;
    // Read before the avatar, whose route is built from the id.
    u.id = integer(json, {"id"});
    const QString name = text(json, {"name"}).trimmed();
    u.name = name.isEmpty() ? QStringLiteral("User") : name;
    u.email = text(json, {"email"});
    u.username = optText(json, {"username"});
    u.phone = optText(json, {"phone"});
    u.countryCode = optText(json, {"country_code", "countryCode"});
    u.countryName = optText(json, {"country_name", "countryName"});
    u.mobile = optText(json, {"mobile"});
    u.avatarUrl = readAvatar(json, u.id);

    // A flag that is present decides, even when false; chat_lock_pin is consulted only without
    // one.
    const QJsonValue lock = pick(json, {"has_chat_lock_pin", "has_chat_lock", "chat_lock_enabled"});
    u.hasChatLockPin = isPresent(lock) ? flagOf(lock) : hasAny(json, {"chat_lock_pin"});

    u.hideEmail = flag(json, {"hide_email", "hideEmail"});
    u.hidePhone = flag(json, {"hide_phone", "hidePhone"});
    u.emailHidden = flag(json, {"email_hidden", "emailHidden"});
    u.phoneHidden = flag(json, {"phone_hidden", "phoneHidden"});
    u.isOnline = flag(json, {"is_online", "isOnline"});
    u.lastSeenAt = optStandardDate(json, {"last_seen_at", "lastSeenAt"});
    if (const auto updated = optStandardDate(json, {"updated_at", "updatedAt"}))
        u.updatedAtMs = updated->toMSecsSinceEpoch();
    u.premiumExpiresAt = optStandardDate(json, {"premium_expires_at", "premiumExpiresAt"});
    // An expiry still ahead makes the user premium without the flag. The result is fixed at `now`,
    // whereas premiumActive compares the expiry afresh on each call.
    u.isPremium = flag(json, {"is_premium", "isPremium"}) || (u.premiumExpiresAt && *u.premiumExpiresAt > now);
    u.starsBalance = integer(json, {"stars_balance", "starsBalance"});
    u.accountBalance = real(json, {"account_balance", "accountBalance"});
    return User(std::move(u));
}

QJsonObject User::toJson() const
{
    // The keys are ones fromJson reads. updatedAtMs is not written, so a user read back from this
    // object has no update time.
    QJsonObject json;
    json.insert(QLatin1String("id"), d->id);
    json.insert(QLatin1String("name"), d->name);
    json.insert(QLatin1String("email"), d->email);
    putOptional(json, "username", d->username);
    putOptional(json, "phone", extras().phone);
    putOptional(json, "country_code", extras().countryCode);
    putOptional(json, "country_name", extras().countryName);
    putOptional(json, "mobile", extras().mobile);
    putOptional(json, "avatar_url", d->avatarUrl);
    json.insert(QLatin1String("has_chat_lock_pin"), d->hasChatLockPin);
    json.insert(QLatin1String("hide_email"), d->hideEmail);
    json.insert(QLatin1String("hide_phone"), d->hidePhone);
    json.insert(QLatin1String("email_hidden"), d->emailHidden);
    json.insert(QLatin1String("phone_hidden"), d->phoneHidden);
    json.insert(QLatin1String("is_online"), d->isOnline);
    if (d->lastSeenAt)
        json.insert(QLatin1String("last_seen_at"), writeStandardDate(*d->lastSeenAt));
    json.insert(QLatin1String("is_premium"), d->isPremium);
    json.insert(QLatin1String("stars_balance"), extras().starsBalance);
    json.insert(QLatin1String("account_balance"), extras().accountBalance);
    if (extras().premiumExpiresAt)
        json.insert(QLatin1String("premium_expires_at"), writeStandardDate(*extras().premiumExpiresAt));
    return json;
}

User User::copyWith(const UserChanges &changes) const
{
    // An unset change keeps the old value, so this cannot turn a set field back to unset.
    UserData next = data();
    if (changes.avatarUrl)
        next.avatarUrl = changes.avatarUrl;
    if (changes.isOnline)
        next.isOnline = *changes.isOnline;
    if (changes.lastSeenAt)
        next.lastSeenAt = changes.lastSeenAt;
    if (changes.updatedAtMs)
        next.updatedAtMs = changes.updatedAtMs;
    return User(std::move(next));
}

QString User::displayName() const
{
    // A username that is blank after cleaning falls back to the name.
    const QString handle = DisplayText::clean(d->username.value_or(QString())).trimmed();
    return handle.isEmpty() ? DisplayText::clean(d->name) : handle;
}

bool User::premiumActive(const QDateTime &now) const
{
    // The date overrules the flag: a user flagged premium whose expiry equals or precedes `now` is
    // not active.
    if (extras().premiumExpiresAt)
        return *extras().premiumExpiresAt > now;
    return d->isPremium;
}

bool User::effectiveOnline(const QDateTime &now) const
{
    // The online flag counts only when no last seen time is known; otherwise the time alone
    // decides.
    if (!d->lastSeenAt)
        return d->isOnline;
    // Integer division truncates toward zero, so a future time counts as 0 s.
    const qint64 seconds = d->lastSeenAt->msecsTo(now) / 1000;
    return seconds < kOnlineWindowSeconds;
}

QString User::resolvedAvatarUrl() const
{
    const QString url = ApiConfig::resolveMediaUrl(d->avatarUrl.value_or(QString()));
    if (url.isEmpty())
        return {};
    // The stamp changes the address when the update time changes, so a cache keyed by URL loads
    // the picture anew. "/a?x=1" with 5 gives "/a?x=1&t=5".
    if (d->updatedAtMs && *d->updatedAtMs > 0) {
        const QChar sep = url.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?');
        return url + sep + QStringLiteral("t=") + QString::number(*d->updatedAtMs);
    }
    return url;
}

QString User::subtitleLine() const
{
    QStringList parts;
    const QString handle = d->username.value_or(QString()).trimmed();
    if (!handle.isEmpty())
        parts << QLatin1Char('@') + handle;

    // A set mobile is used even when blank; phone is read only when mobile is unset.
    QString number = (extras().mobile ? *extras().mobile : extras().phone.value_or(QString())).trimmed();
    const QString cc = extras().countryCode.value_or(QString()).trimmed();
    if (!number.isEmpty()) {
        // Code "+1" and number "555 0100" give "+1 555 0100"; a number that already starts with +
        // is left alone.
        if (!number.startsWith(QLatin1Char('+')) && !cc.isEmpty())
            number = cc + QLatin1Char(' ') + number;
        parts << number;
    } else if (d->phoneHidden) {
        parts << QStringLiteral("Mobile hidden");
    }
    // A username with a hidden number gives "@user1 · Mobile hidden"; with no parts the line is
    // empty.
    return parts.join(QStringLiteral(" · "));
}
