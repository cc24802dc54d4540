/*
 * Works out what the wallet shows and whether a payment may start, from the billing catalogue, the
 * current choices and, where given, a user. applyCatalog fits the chosen plan, pack and payment
 * method to a new catalogue before storing it; selectedPlan and selectedPack then search that
 * catalogue by id. Without a catalogue these two give null and checkAddFund reports that nothing
 * starts.
 */
#include "models/premium_wallet_state.h"

#include <QJsonValue>

#include <algorithm>
#include <cmath>

PremiumWalletState::Shown PremiumWalletState::shown(const std::optional<User> &user, const QDateTime &now) const
{
    Shown s;
    if (user) {
        s.balance = user->accountBalance();
        s.stars = user->starsBalance();
        s.premium = user->premiumActive(now);
    } else if (catalog) {
        s.balance = catalog->accountBalance;
        s.stars = catalog->starsBalance;
        s.premium = catalog->isPremium;
    }
    // Expiry falls back on its own: a user without one takes the catalogue's, while the balance,
    // stars and premium flag remain the user's.
    if (user && user->premiumExpiresAt())
        s.expiry = user->premiumExpiresAt();
    else if (catalog)
        s.expiry = catalog->premiumExpiresAt;
    return s;
}

void PremiumWalletState::applyCatalog(BillingCatalog c)
{
    const auto hasPlan = [&c](qint64 id) {
        return std::any_of(c.premiumPlans.cbegin(), c.premiumPlans.cend(), [id](const auto &p) { return p.id == id; });
    };
    const auto hasPack = [&c](qint64 id) {
        return std::any_of(c.starPacks.cbegin(), c.starPacks.cend(), [id](const auto &p) { return p.id == id; });
    };
    // With plans 3 and 7, a selected 7 stays and a selected 5 becomes 3. An empty list clears the
    // selection, so selectedPlan gives null.
    if (!selectedPlanId || !hasPlan(*selectedPlanId))
        selectedPlanId = c.premiumPlans.isEmpty() ? std::nullopt : std::optional<qint64>(c.premiumPlans.first().id);
    if (!selectedPackId || !hasPack(*selectedPackId))
        selectedPackId = c.starPacks.isEmpty() ? std::nullopt : std::optional<qint64>(c.starPacks.first().id);
    selectedCoin.reset();
    // Card is tested first, so with both enabled a crypto choice goes back to card. With neither,
    // the method stays as it was.
    if (c.gateways.card)
        payMethod = QStringLiteral("card");
    else if (c.gateways.crypto)
        payMethod = QStringLiteral("crypto");
    // The move comes last because the code above still reads the plans, packs and gateways from c.
    catalog = std::move(c);
    loading = false;
}

const PremiumPlanInfo *PremiumWalletState::selectedPlan() const
{
    if (!catalog || !selectedPlanId)
        return nullptr;
    // The pointer leads into the stored catalogue, so it must not be kept across the next
    // applyCatalog.
    for (const PremiumPlanInfo &p : catalog->premiumPlans)
        if (p.id == *selectedPlanId)
            return &p;
    return nullptr;
}

const StarPackInfo *PremiumWalletState::selectedPack() const
{
    if (!catalog || !selectedPackId)
        return nullptr;
    for (const StarPackInfo &p : catalog->starPacks)
        if (p.id == *selectedPackId)
            return &p;
    return nullptr;
}

PaymentGateways PremiumWalletState::gateways() const
{
    return catalog ? catalog->gateways : PaymentGateways();
}

bool PremiumWalletState::showsCoins() const
{
    const PaymentGateways g = gateways();
    // These are the conditions under which checkAddFund demands a coin, so it asks for one only
    // while the chips show.
    return payMethod == QLatin1String("crypto") && g.crypto && g.cryptoProvider == QLatin1String("crypnio");
}

std::optional<QString> PremiumWalletState::checkBalance(double price, double balance)
{
    if (price > balance)
        return QString::fromLatin1(kInsufficient);
    return std::nullopt;
}

PremiumWalletState::AddFundCheck PremiumWalletState::checkAddFund() const
{
    AddFundCheck out;
    if (!catalog)
        return out;
    // Set even when a refusal follows, so callers must read both fields. The first failing check
    // wins: a missing coin is reported before a bad amount.
    out.started = true;
    const PaymentGateways &g = catalog->gateways;
    const bool crypto = payMethod == QLatin1String("crypto");
    if (payMethod == QLatin1String("card") && !g.card)
        out.refusal = QStringLiteral("Card payments are not available yet.");
    else if (crypto && !g.crypto)
        out.refusal = QStringLiteral("Crypto payments are not available yet.");
    else if (crypto && g.cryptoProvider == QLatin1String("crypnio") && (!selectedCoin || selectedCoin->isEmpty()))
        out.refusal = QStringLiteral("Please select a crypto coin / network.");
    // Not-a-number and infinities are no amount either.
    else if (!std::isfinite(fundAmount) || !(fundAmount >= 1.0))
        out.refusal = QStringLiteral("Enter an amount of at least $1.");
    return out;
}

std::optional<QString> PremiumWalletState::coinToSend() const
{
    if (payMethod != QLatin1String("crypto") || !selectedCoin || selectedCoin->isEmpty())
        return std::nullopt;
    return selectedCoin;
}

double PremiumWalletState::readAmount(const QString &text)
{
    return BillingRead::real(QJsonValue(text));
}

bool PremiumWalletState::presetSelected(double preset, double amount)
{
    // An amount of 9.995 still marks the preset 10; 10.02 does not.
    return std::fabs(amount - preset) < 0.01;
}

QString PremiumWalletState::fmtExpire(const std::optional<QDateTime> &date)
{
    if (!date || !date->isValid())
        return {};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Converting before taking the date can shift the day: 23:30 UTC on 7 March shows as "Mar 8"
    // at UTC+2.
    const QDate d = date->toLocalTime().date();
    return QString::fromLatin1(kMonths[d.month() - 1]) + QLatin1Char(' ') + QString::number(d.day())
           + QStringLiteral(", ") + QString::number(d.year());
}

QString PremiumWalletState::title(PremiumWalletPanel panel)
{
    switch (panel) {
    case PremiumWalletPanel::menu: return QStringLiteral("Premium & Stars");
    case PremiumWalletPanel::addFund: return QStringLiteral("Add Fund");
    case PremiumWalletPanel::premium: return QStringLiteral("Premium");
    case PremiumWalletPanel::stars: return QStringLiteral("Stars");
    }
    return {};
}
