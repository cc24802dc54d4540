#pragma once

#include "models/user.h"
#include "models/billing.h"

#include <QDateTime>
#include <QString>

#include <optional>

enum class PremiumWalletPanel { menu, addFund, premium, stars };

// What the wallet shows and what it may do, worked out without a window.
// The sheet holds one of these and renders it.
struct PremiumWalletState {
    static constexpr const char *kInsufficient = "Insufficient balance. Ask an admin to Add Fund.";
    static constexpr double kPresetAmounts[] = {5, 10, 20, 50, 100};

    PremiumWalletPanel panel = PremiumWalletPanel::menu;
    std::optional<BillingCatalog> catalog;
    bool loading = true;
    bool busy = false;
    std::optional<QString> error;
    std::optional<qint64> selectedPlanId;
    std::optional<qint64> selectedPackId;
    double fundAmount = 10;
    QString payMethod = QStringLiteral("card");
    std::optional<QString> selectedCoin;

    // The values shown: the signed-in user's, else the catalogue's.
    struct Shown {
        double balance = 0;
        qint64 stars = 0;
        bool premium = false;
        std::optional<QDateTime> expiry;
    };
    Shown shown(const std::optional<User> &user, const QDateTime &now = QDateTime::currentDateTimeUtc()) const;

    // A new catalogue: keeps a selection that still exists, else the first;
    // forgets the coin; moves the method to one that is enabled.
    void applyCatalog(BillingCatalog c);

    const PremiumPlanInfo *selectedPlan() const;
    const StarPackInfo *selectedPack() const;
    PaymentGateways gateways() const;
    // Whether the coin chips are shown.
    bool showsCoins() const;

    // None when the price may be sent to the service; else the refusal.
    static std::optional<QString> checkBalance(double price, double balance);
    // The checks of "Continue", in order: none when the checkout may start.
    // `started` is false when nothing at all happens (no catalogue yet).
    struct AddFundCheck {
        bool started = false;
        std::optional<QString> refusal;
    };
    AddFundCheck checkAddFund() const;
    // The coin sent with a checkout: only for crypto, never empty.
    std::optional<QString> coinToSend() const;

    // The amount field's text by the real rule (unreadable gives 0).
    static double readAmount(const QString &text);
    static bool presetSelected(double preset, double amount);
    // "Mar 7, 2026" in local time; empty for none.
    static QString fmtExpire(const std::optional<QDateTime> &date);
    static QString title(PremiumWalletPanel panel);
};
