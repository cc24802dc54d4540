#pragma once

#include "models/user.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

// The reading rules of the billing records. Numbers never fail: they read as
// 0 or as none by the rule of their field.
namespace BillingRead {
// A number as is; anything else through its text: trimmed, optional sign,
// digits with an optional fraction and exponent, or the words NaN and
// Infinity. Anything else gives none.
std::optional<double> optReal(const QJsonValue &v);
double real(const QJsonValue &v);
// A number with its fraction dropped; anything else through its text:
// trimmed, optional sign, decimal digits ("012" is twelve) or hexadecimal
// digits after 0x. No fraction, no exponent. Values outside 64 bits give none.
std::optional<qint64> optWhole(const QJsonValue &v);
qint64 whole(const QJsonValue &v);
// ISO 8601 date with optional time; a zone is kept, no zone is local time.
std::optional<QDateTime> date(const QJsonValue &v);
// "$" and two decimals.
QString money(double amount);
// The text of a string value, else the fallback.
QString textOr(const QJsonValue &v, const QString &fallback);
} // namespace BillingRead

class PremiumPlanInfo {
public:
    static PremiumPlanInfo fromJson(const QJsonObject &json);

    qint64 id = 0;
    QString durationLabel = QStringLiteral("1 month");
    double price = 0;
    double monthlyPrice = 0;
    std::optional<qint64> discountPercent;

    QString priceLabel() const { return BillingRead::money(price); }
    QString monthlyLabel() const { return BillingRead::money(monthlyPrice); }
    QString ctaLabel() const;
};

class StarPackInfo {
public:
    static StarPackInfo fromJson(const QJsonObject &json);

    qint64 id = 0;
    qint64 stars = 0;
    double price = 0;

    QString priceLabel() const { return BillingRead::money(price); }
};

class CryptoCoinOption {
public:
    static CryptoCoinOption fromJson(const QJsonObject &json);
    // The eight coins offered when the service names none of its own.
    static const QList<CryptoCoinOption> &builtIn();

    QString id;
    QString symbol;
    QString label;
    QString icon = QStringLiteral("usdt");
    quint32 color = 0xFF64748Bu;
    std::optional<QString> network;

    // The 32-pixel colour icon on the coin-icon host, or an empty URL when no
    // host is set or the icon name is not a plain name (lower-case letters,
    // digits, "-" and "_"), so a service value can never steer the path.
    // On the configured host.
    QUrl iconUrl() const;
    QUrl iconUrl(const QString &host) const;
    static bool isPlainIconName(const QString &name);
    // The host of the coin icons: the setting.
    static QString iconHost();

    bool operator==(const CryptoCoinOption &o) const = default;
};

class PaymentGateways {
public:
    static PaymentGateways fromJson(const QJsonObject &json);

    bool card = false;
    bool crypto = false;
    QString cryptoProvider = QStringLiteral("none");
    QStringList crypnioCoins{QStringLiteral("USDT_TRC20")};
    QList<CryptoCoinOption> crypnioCoinOptions;

    QList<CryptoCoinOption> resolvedCoinOptions() const;
};

class BillingCatalog {
public:
    // Throws JsonRead::FormatError when "premium_plans" or "star_packs" is
    // present and not a list.
    static BillingCatalog fromJson(const QJsonObject &json);

    double accountBalance = 0;
    qint64 starsBalance = 0;
    bool isPremium = false;
    std::optional<QDateTime> premiumExpiresAt;
    QList<PremiumPlanInfo> premiumPlans;
    QList<StarPackInfo> starPacks;
    PaymentGateways gateways;
};

class AddFundCheckout {
public:
    static AddFundCheckout fromJson(const QJsonObject &json);

    QString url;
    std::optional<qint64> intentId;
    std::optional<QDateTime> expiresAt;
    std::optional<qint64> expiresIn;
    std::optional<QString> address;
    std::optional<QString> cryptoAmount;
    std::optional<QString> symbol;
    std::optional<QString> qrPayload;
    std::optional<double> rateUsd;
    std::optional<double> usdAmount;
};

struct PurchaseResult {
    QString message;
    User user;
};
