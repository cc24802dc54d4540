/*
 * Turns billing JSON into plans, star packs, coins, payment gateways and checkouts. The
 * BillingRead helpers come first: they take numbers as JSON numbers or as text, and the opt
 * variants return nothing where the plain ones return zero. BillingCatalog::fromJson is the widest
 * entry point and hands its parts to the other fromJson methods. Most bad values fall back to
 * defaults; a plan or pack list of the wrong kind throws instead. Coin choices are settled later,
 * when resolvedCoinOptions merges the server's data with the built-in table.
 */
#include "models/billing.h"

#include "config/pref_keys.h"
#include "platform/preferences.h"
#include "utils/json_read.h"

#include <QJsonArray>
#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

namespace BillingRead {

namespace {
// Accepts a whole text only: "12abc" gives nothing, while "5.", ".5" and "-1e3" are numbers. The
// words NaN and Infinity are matched with exact case.
std::optional<double> realFromText(const QString &raw)
{
    static const QRegularExpression number(
        QStringLiteral("^([+-]?)(?:(NaN|Infinity)|((?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][+-]?\\d+)?))$"));
    const QRegularExpressionMatch m = number.match(raw.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    const bool negative = m.captured(1) == QLatin1String("-");
    const QString word = m.captured(2);
    if (word == QLatin1String("NaN"))
        return std::numeric_limits<double>::quiet_NaN();
    if (word == QLatin1String("Infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    bool ok = false;
    // The C locale keeps the dot as decimal separator whatever the user's regional settings are.
    const double d = QLocale::c().toDouble(QString(m.captured(1) + m.captured(3)), &ok);
    if (ok)
        return d;
    // Out of range: an overflow reads as an infinity, an underflow as zero.
    const bool hasDigit = m.captured(3).contains(QRegularExpression(QStringLiteral("^[^eE]*[1-9]")));
    // The text already has a valid form here, so a failed conversion is about range. "1e400" has a
    // non-zero digit and no negative exponent and becomes infinity; "1e-400" becomes zero. The
    // sign is kept in both cases.
    const bool tiny = m.captured(3).contains(QRegularExpression(QStringLiteral("[eE]-")));
    if (!hasDigit || tiny)
        return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
}

// Hexadecimal text is handled here and everything else goes to the decimal parser.
std::optional<qint64> wholeFromText(const QString &raw)
{
    const QString t = raw.trimmed();
    static const QRegularExpression hex(QStringLiteral("^([+-]?)0[xX]([0-9a-fA-F]+)$"));
    const QRegularExpressionMatch m = hex.match(t);
    if (!m.hasMatch())
        return JsonRead::parseDecimalInteger(t);
    bool ok = false;
    // The prefix is dropped and the sign put back before the digits: "-0x10" becomes "-10" in base
    // 16, which is -16. A value beyond 64 signed bits, such as 0x8000000000000000, gives nothing
    // rather than wrapping.
    const qint64 n = QString(m.captured(1) + m.captured(2)).toLongLong(&ok, 16);
    if (!ok)
        return std::nullopt;
    return n;
}
} // namespace

std::optional<double> optReal(const QJsonValue &v)
{
    if (v.isDouble())
        return v.toDouble();
    const std::optional<QString> t = JsonRead::textOf(v);
    if (!t)
        return std::nullopt;
    return realFromText(*t);
}

// Missing and unreadable values both read as 0.0; use optReal where that difference matters. NaN
// and infinities pass through, since they count as values.
double real(const QJsonValue &v)
{
    return optReal(v).value_or(0.0);
}

std::optional<qint64> optWhole(const QJsonValue &v)
{
    if (v.isDouble())
        return JsonRead::integerOf(v);
    const std::optional<QString> t = JsonRead::textOf(v);
    if (!t)
        return std::nullopt;
    return wholeFromText(*t);
}

// Zero also stands for a missing, unreadable or out-of-range number, so an id of 0 can mean that
// none was sent.
qint64 whole(const QJsonValue &v)
{
    return optWhole(v).value_or(0);
}

std::optional<QDateTime> date(const QJsonValue &v)
{
    const std::optional<QString> t = JsonRead::textOf(v);
    if (!t)
        return std::nullopt;
    return JsonRead::standardDate(*t);
}

// Always two decimals and no thousands separators: 1234.5 becomes "$1234.50".
QString money(double amount)
{
    return QLatin1Char('$') + QString::number(amount, 'f', 2);
}

// Callers pass a member's current value as the fallback to keep its default.
QString textOr(const QJsonValue &v, const QString &fallback)
{
    return JsonRead::textOf(v).value_or(fallback);
}
} // namespace BillingRead

using BillingRead::textOr;

namespace {

std::optional<QString> optText(const QJsonValue &v)
{
    return JsonRead::textOf(v);
}

CryptoCoinOption coin(const char *id, const char *symbol, const char *label, const char *icon, quint32 color,
                      const char *network)
{
    CryptoCoinOption c;
    c.id = QString::fromUtf8(id);
    c.symbol = QString::fromUtf8(symbol);
    c.label = QString::fromUtf8(label);
    c.icon = QString::fromUtf8(icon);
    c.color = color;
    // A null network leaves the optional unset, which marks a coin listed without a network
    // choice.
    if (network)
        c.network = QString::fromUtf8(network);
    return c;
}

// A value that is not an array yields an empty list, and items that are not objects are skipped,
// so callers can loop without checks.
QList<QJsonObject> objectsOf(const QJsonValue &v)
{
    QList<QJsonObject> out;
    for (const QJsonValue &item : v.toArray())
        if (item.isObject())
            out.append(item.toObject());
    return out;
}
} // namespace

// A durationLabel of "3 months" gives "Buy 3 months for " followed by the price label.
QString PremiumPlanInfo::ctaLabel() const
{
    return QStringLiteral("Buy ") + durationLabel + QStringLiteral(" for ") + priceLabel();
}

PremiumPlanInfo PremiumPlanInfo::fromJson(const QJsonObject &json)
{
    PremiumPlanInfo p;
    p.id = BillingRead::whole(json.value(QStringLiteral("id")));
    p.durationLabel = textOr(json.value(QStringLiteral("duration_label")), p.durationLabel);
    p.price = BillingRead::real(json.value(QStringLiteral("price")));
    const QJsonValue monthly = json.value(QStringLiteral("monthly_price"));
    // Needs the price read above: a plan without a monthly price takes the full one. A monthly
    // price that is present but unreadable becomes 0, not the full price.
    p.monthlyPrice = JsonRead::isPresent(monthly) ? BillingRead::real(monthly) : p.price;
    p.discountPercent = BillingRead::optWhole(json.value(QStringLiteral("discount_percent")));
    return p;
}

StarPackInfo StarPackInfo::fromJson(const QJsonObject &json)
{
    StarPackInfo s;
    s.id = BillingRead::whole(json.value(QStringLiteral("id")));
    s.stars = BillingRead::whole(json.value(QStringLiteral("stars")));
    s.price = BillingRead::real(json.value(QStringLiteral("price")));
    return s;
}

CryptoCoinOption CryptoCoinOption::fromJson(const QJsonObject &json)
{
    CryptoCoinOption c;
    c.id = textOr(json.value(QStringLiteral("id")), {});
    c.symbol = textOr(json.value(QStringLiteral("symbol")), {});
    c.label = textOr(json.value(QStringLiteral("label")), {});
    c.icon = textOr(json.value(QStringLiteral("icon")), c.icon);
    // The default colour goes through the same parsing as a sent one.
    QString colour = textOr(json.value(QStringLiteral("color")), QStringLiteral("#64748B"));
    const qsizetype hash = colour.indexOf(QLatin1Char('#'));
    if (hash >= 0)
        colour.remove(hash, 1);
    // The digit check is needed because toULongLong alone would also accept a sign or a 0x prefix.
    static const QRegularExpression hexDigits(QStringLiteral("^[0-9a-fA-F]+$"));
    bool ok = hexDigits.match(colour).hasMatch();
    // Keeping the last eight digits makes the value fit 32 bits, however long the text is.
    const quint64 value = ok ? colour.right(8).toULongLong(&ok, 16) : 0;
    // The top byte is forced to FF, so colours are always opaque: "#26A17B" becomes 0xFF26A17B,
    // and "80FF0000" loses its alpha and becomes 0xFFFF0000. Unusable text gives 0xFF64748B.
    c.color = quint32(ok ? value : 0x64748Bu) | 0xFF000000u;
    c.network = optText(json.value(QStringLiteral("network")));
    return c;
}

// The table is built on the first call and lives until the process ends, so the returned reference
// stays valid. The ids are matched exactly by resolvedCoinOptions.
const QList<CryptoCoinOption> &CryptoCoinOption::builtIn()
{
    static const QList<CryptoCoinOption> coins{
        coin("USDT_TRC20", "USDT", "USDT · TRC20", "usdt", 0xFF26A17B, "TRC20"),
        coin("USDT_BEP20", "USDT", "USDT · BEP20", "usdt", 0xFFF0B90B, "BEP20"),
        coin("USDT_ERC20", "USDT", "USDT · ERC20", "usdt", 0xFF627EEA, "ERC20"),
        coin("USDT_POLYGON", "USDT", "USDT · Polygon", "usdt", 0xFF8247E5, "Polygon"),
        coin("BTC", "BTC", "Bitcoin", "btc", 0xFFF7931A, nullptr),
        coin("ETH", "ETH", "Ethereum", "eth", 0xFF627EEA, nullptr),
        coin("TRX", "TRX", "TRON", "trx", 0xFFFF0013, nullptr),
        coin("LTC", "LTC", "Litecoin", "ltc", 0xFF345D9D, nullptr),
    };
    return coins;
}

// Admits no dot, slash or capital letter, so a name from the server cannot change the path or the
// file extension in iconUrl.
bool CryptoCoinOption::isPlainIconName(const QString &name)
{
    static const QRegularExpression plain(QStringLiteral("^[a-z0-9_-]+$"));
    return plain.match(name).hasMatch();
}

QString CryptoCoinOption::iconHost()
{
    return Preferences::instance().getString(PrefKeys::coinIconHost).value_or(QString()).trimmed();
}

QUrl CryptoCoinOption::iconUrl() const
{
    return iconUrl(iconHost());
}

// An empty URL means there is no icon to load: the host is blank or not valid, or the icon name is
// not plain.
QUrl CryptoCoinOption::iconUrl(const QString &configuredHost) const
{
    const QString host = configuredHost.trimmed();
    if (host.isEmpty() || !isPlainIconName(icon))
        return {};
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    // Strict mode refuses a malformed host instead of repairing it; the host is then empty, which
    // the check below catches.
    url.setHost(host, QUrl::StrictMode);
    url.setPath(QStringLiteral("/gh/spothq/cryptocurrency-icons@master/32/color/") + icon + QStringLiteral(".png"));
    if (!url.isValid() || url.host().isEmpty())
        return {};
    return url;
}

PaymentGateways PaymentGateways::fromJson(const QJsonObject &json)
{
    PaymentGateways g;
    g.card = JsonRead::strictFlagOf(json.value(QStringLiteral("card")));
    g.crypto = JsonRead::strictFlagOf(json.value(QStringLiteral("crypto")));
    g.cryptoProvider = textOr(json.value(QStringLiteral("crypto_provider")), g.cryptoProvider);
    const QJsonValue coins = json.value(QStringLiteral("crypnio_coins"));
    if (coins.isArray()) {
        QStringList list;
        for (const QJsonValue &item : coins.toArray()) {
            const QString text = JsonRead::textOf(item).value_or(QString());
            if (!text.isEmpty())
                list.append(text);
        }
        // A list without usable texts leaves the default coins in place, so an empty array does
        // not clear them.
        if (!list.isEmpty())
            g.crypnioCoins = list;
    }
    for (const QJsonObject &o : objectsOf(json.value(QStringLiteral("crypnio_coin_options")))) {
        CryptoCoinOption c = CryptoCoinOption::fromJson(o);
        // An option without an id is dropped, as the id is what tells coins apart.
        if (!c.id.isEmpty())
            g.crypnioCoinOptions.append(c);
    }
    return g;
}

// Full options from the server win over plain coin ids, and the built-in table serves when neither
// is there. With plain ids, the result follows their order and keeps duplicates.
QList<CryptoCoinOption> PaymentGateways::resolvedCoinOptions() const
{
    if (!crypnioCoinOptions.isEmpty())
        return crypnioCoinOptions;
    const QList<CryptoCoinOption> &known = CryptoCoinOption::builtIn();
    if (crypnioCoins.isEmpty())
        return known;
    QList<CryptoCoinOption> out;
    for (const QString &entry : crypnioCoins) {
        const auto it =
            std::find_if(known.begin(), known.end(), [&entry](const CryptoCoinOption &c) { return c.id == entry; });
        if (it != known.end()) {
            out.append(*it);
            continue;
        }
        // An id outside the table still gets an entry: "DOGE_BEP20" has the symbol "DOGE", the
        // whole id as label and no network. Icon and colour stay at their defaults.
        CryptoCoinOption c;
        c.id = entry;
        c.label = entry;
        const qsizetype cut = entry.indexOf(QLatin1Char('_'));
        c.symbol = cut >= 0 ? entry.left(cut) : entry;
        out.append(c);
    }
    return out;
}

BillingCatalog BillingCatalog::fromJson(const QJsonObject &json)
{
    BillingCatalog c;
    c.accountBalance = BillingRead::real(json.value(QStringLiteral("account_balance")));
    c.starsBalance = BillingRead::whole(json.value(QStringLiteral("stars_balance")));
    c.isPremium = JsonRead::strictFlagOf(json.value(QStringLiteral("is_premium")));
    c.premiumExpiresAt = BillingRead::date(json.value(QStringLiteral("premium_expires_at")));
    // An absent list counts as empty, but a present value of another kind throws and the whole
    // catalog is refused.
    const auto listOf = [&json](const QString &key) {
        const QJsonValue v = json.value(key);
        if (JsonRead::isPresent(v) && !v.isArray())
            throw JsonRead::FormatError(
                QString(QLatin1Char('"') + key + QStringLiteral("\" is not a list")).toStdString());
        return objectsOf(v);
    };
    for (const QJsonObject &o : listOf(QStringLiteral("premium_plans")))
        c.premiumPlans.append(PremiumPlanInfo::fromJson(o));
    for (const QJsonObject &o : listOf(QStringLiteral("star_packs")))
        c.starPacks.append(StarPackInfo::fromJson(o));
    const QJsonValue gateways = json.value(QStringLiteral("gateways"));
    if (gateways.isObject()) {
        c.gateways = PaymentGateways::fromJson(gateways.toObject());
    } else {
        // The older form: two readiness flags, exactly true.
        c.gateways = PaymentGateways::fromJson(QJsonObject{
            {QStringLiteral("card"), JsonRead::isTrue(json.value(QStringLiteral("stripe_ready")))},
            {QStringLiteral("crypto"), JsonRead::isTrue(json.value(QStringLiteral("crypto_ready")))},
        });
    }
    return c;
}

AddFundCheckout AddFundCheckout::fromJson(const QJsonObject &json)
{
    AddFundCheckout a;
    a.url = textOr(json.value(QStringLiteral("url")), {});
    // Optional readers keep a value that was not sent distinct from a zero, here and for the
    // expiry, rate and amount.
    a.intentId = BillingRead::optWhole(json.value(QStringLiteral("intent_id")));
    a.expiresAt = BillingRead::date(json.value(QStringLiteral("expires_at")));
    a.expiresIn = BillingRead::optWhole(json.value(QStringLiteral("expires_in")));
    a.address = optText(json.value(QStringLiteral("address")));
    // Kept as text, unlike the dollar amount, so it is not rounded through a double here.
    a.cryptoAmount = optText(json.value(QStringLiteral("crypto_amount")));
    a.symbol = optText(json.value(QStringLiteral("symbol")));
    a.qrPayload = optText(json.value(QStringLiteral("qr_payload")));
    a.rateUsd = BillingRead::optReal(json.value(QStringLiteral("rate_usd")));
    a.usdAmount = BillingRead::optReal(json.value(QStringLiteral("usd_amount")));
    return a;
}
