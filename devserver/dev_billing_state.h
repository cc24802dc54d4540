#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// A premium plan or a star pack the wallet sells for account balance.
struct DevPlan {
    qint64 id = 0;
    QString durationLabel;
    int months = 1;
    double price = 0;
    std::optional<double> monthlyPrice;
    std::optional<int> discountPercent;
};

struct DevStarPack {
    qint64 id = 0;
    qint64 stars = 0;
    double price = 0;
};

// A request to add funds, paid on the devserver's own checkout page (card)
// or by a deposit that a test marks as received (crypto).
struct DevIntent {
    enum class Status { pending, paid, cancelled };
    qint64 id = 0;
    qint64 userId = 0;
    double amount = 0;
    QString method;
    QString coin;
    // The unguessable part of the checkout page's address.
    QString session;
    Status status = Status::pending;
    QDateTime createdAt;
    QDateTime expiresAt;
};

// Billing: the catalogue and the intents. Money moves only here.
struct DevBillingState {
    QList<DevPlan> plans;
    QList<DevStarPack> packs;
    bool cardEnabled = true;
    bool cryptoEnabled = true;
    QString cryptoProvider = QStringLiteral("crypnio");
    QList<QString> coins{QStringLiteral("USDT_TRC20"), QStringLiteral("USDT_BEP20"), QStringLiteral("BTC"),
                         QStringLiteral("ETH")};
    // Seconds a new checkout stays open.
    qint64 checkoutLifetimeSeconds = 1800;
    QHash<qint64, DevIntent> intents;
    // Purchases that moved money, for tests to count.
    int purchases = 0;

    DevBillingState();
    const DevIntent *intentBySession(const QString &session) const;
};
