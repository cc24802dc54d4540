/*
 * Builds the settings page's texts and checks its typed input. Nothing is stored or sent here; the
 * results depend on the arguments, apart from the local time zone and the configured web origin.
 * The header line and the wallet row share one test for a running premium, so they agree on
 * whether an expiry is shown. Checks answer with a value to send or a message to show, and leave
 * the request to the caller.
 */
#include "providers/settings_rules.h"

#include "config/api_config.h"

#include <QRegularExpression>
#include <QStringList>

namespace SettingsRules {

QString fmtExpire(const QDateTime &date)
{
    // A fixed table keeps the months English whatever the system's language is.
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The day is taken after the change to local time: 23:30 UTC on Mar 5 reads "Mar 6" two hours
    // east of UTC. An invalid date must leave before the table is read, since its month is 0 and
    // the index would be -1.
    const QDate day = date.toLocalTime().date();
    if (!day.isValid())
        return {};
    return QStringLiteral("%1 %2, %3")
        .arg(QLatin1String(kMonths[day.month() - 1]))
        .arg(day.day())
        .arg(day.year(), 4, 10, QLatin1Char('0'));
}

namespace {
// An expiry counts only when premium is active at `now` and a date is set. Taking `now` as an
// argument lets callers fix the clock.
std::optional<QDateTime> activeExpiry(const std::optional<User> &user, const QDateTime &now)
{
    if (!user || !user->premiumActive(now) || !user->premiumExpiresAt())
        return std::nullopt;
    return *user->premiumExpiresAt();
}
} // namespace

std::optional<QString> premiumExpiryLine(const std::optional<User> &user, const QDateTime &now)
{
    const std::optional<QDateTime> expiry = activeExpiry(user, now);
    if (!expiry)
        return std::nullopt;
    return QStringLiteral("Premium expires ") + fmtExpire(*expiry);
}

QString headerPhone(const std::optional<User> &user)
{
    if (!user)
        return {};
    // A mobile of blanks only counts as missing and gives way to the phone. Otherwise it is
    // returned as stored, untrimmed.
    if (user->mobile() && !user->mobile()->trimmed().isEmpty())
        return *user->mobile();
    return user->phone().value_or(QString());
}

QString privacySummary(const std::optional<User> &user)
{
    QStringList parts;
    if (user && user->hideEmail())
        parts << QStringLiteral("Email hidden");
    if (user && user->hidePhone())
        parts << QStringLiteral("Mobile hidden");
    // Reached with no flag set and also with no user, which therefore reads as visible. With both
    // flags the text is "Email hidden · Mobile hidden".
    if (parts.isEmpty())
        parts << QStringLiteral("Email & mobile visible to others");
    return parts.join(QStringLiteral(" · "));
}

QString autoTranslateSummary(bool autoTranslate, const TranslateLang &lang)
{
    if (autoTranslate)
        return QStringLiteral("On — under bubbles as ") + lang.label;
    return QStringLiteral("Off — pick a language below to turn on");
}

QString languageSummary(bool autoTranslate, const TranslateLang &lang)
{
    if (autoTranslate)
        return lang.label + QStringLiteral(" · shows under chat bubbles");
    return QStringLiteral("Choose language — then auto under bubbles");
}

QString walletSummary(const std::optional<User> &user, const QDateTime &now)
{
    if (!user)
        return QStringLiteral("Subscribe, buy Stars, Add Fund");
    // A balance of 12.5 and 30 stars read "Balance $12.50 · 30 Stars"; the expiry follows only
    // while premium runs.
    QString text = QStringLiteral("Balance $") + QString::number(user->accountBalance(), 'f', 2) + QStringLiteral(" · ")
                   + QString::number(user->starsBalance()) + QStringLiteral(" Stars");
    if (const std::optional<QDateTime> expiry = activeExpiry(user, now))
        text += QStringLiteral(" · Expires ") + fmtExpire(*expiry);
    return text;
}

bool hasPhoto(const std::optional<User> &user)
{
    return user && user->avatarUrl() && !user->avatarUrl()->trimmed().isEmpty();
}

bool hasUsername(const std::optional<User> &user)
{
    return user && user->username() && !user->username()->trimmed().isEmpty();
}

// The web origin keeps a service's port (and its plain http on loopback), so
// a copied link reaches the same pages; the row shows it without the scheme.
QString profileLink(const User &user)
{
    // Without a username the link ends at the slash, so hasUsername() is the test for whether
    // there is a profile link to offer.
    return ApiConfig::webOrigin() + QLatin1Char('/') + user.username().value_or(QString());
}

QString profileLinkSubtitle(const User &user)
{
    const QString link = profileLink(user);
    const qsizetype schemeEnd = link.indexOf(QLatin1String("://"));
    return schemeEnd < 0 ? link : link.mid(schemeEnd + 3);
}

QString initialUsername(const User &user)
{
    return user.username().value_or(QString());
}

std::optional<QString> usernameToSend(const QString &typed)
{
    // The pattern is built once and takes its upper length from kUsernameMaxLength. Both anchors
    // are needed, or a valid piece inside a bad name would match: "ann_7" passes, "ann-7" does
    // not.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_]{1,%1}$").arg(kUsernameMaxLength));
    const QString name = typed.trimmed();
    if (!pattern.match(name).hasMatch())
        return std::nullopt;
    return name;
}

QString pinSheetError(bool hasChatLockPin, const QString &currentPin, const QString &newPin, const QString &confirmPin)
{
    // Both limits are allowed: 4 and 6 characters pass, 3 and 7 do not.
    const auto badLength = [](const QString &pin) { return pin.size() < kPinMinDigits || pin.size() > kPinMaxDigits; };
    // The current PIN is asked for only when one is set; without one, `currentPin` is ignored.
    if (hasChatLockPin && badLength(currentPin))
        return QStringLiteral("Enter your current PIN");
    if (badLength(newPin))
        return QStringLiteral("PIN must be 4–6 digits");
    // Compared last, so a new PIN of "123" gets the length message even when the confirmation
    // differs too.
    if (newPin != confirmPin)
        return QStringLiteral("PINs do not match");
    return {};
}

} // namespace SettingsRules
