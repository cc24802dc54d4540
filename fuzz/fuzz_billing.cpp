// The wallet's records: the catalog with its plans, packs and payment
// gateways, a purchase reply, a checkout and an intent's status.

#include "fuzz_entry.h"

#include "services/billing/billing_service.h"
#include "config/checkout_address.h"
#include "utils/json_read.h"

#include <QUrl>

namespace {
// Each reader has its own try block, so input refused by one still reaches the others. The calls
// after the last block stand outside any try: they must accept every object, and an exception from
// them ends the run as a finding.
void exercise(const QJsonObject &o)
{
    try {
        // Only a format error is an accepted refusal here; the purchase and checkout blocks accept
        // any std::exception.
        const BillingCatalog catalog = BillingCatalog::fromJson(o);
        for (const PremiumPlanInfo &plan : catalog.premiumPlans) {
            (void)plan.priceLabel();
            (void)plan.monthlyLabel();
            (void)plan.ctaLabel();
        }
        for (const StarPackInfo &pack : catalog.starPacks)
            (void)pack.priceLabel();
        for (const CryptoCoinOption &coin : catalog.gateways.resolvedCoinOptions()) {
            const QUrl icon = coin.iconUrl(QStringLiteral("icons.fuzz.example"));
            // A service value never steers the icon's path.
            Fuzz::require(icon.isEmpty() || CryptoCoinOption::isPlainIconName(coin.icon));
        }
    } catch (const JsonRead::FormatError &) {
    }
    // The type comes from the caller and not from the object, so the same input is read as both
    // kinds.
    for (const QString &type : {QStringLiteral("premium"), QStringLiteral("stars")}) {
        try {
            (void)BillingService::readPurchase(o, type);
        } catch (const std::exception &) {
        }
    }
    try {
        // The address is checked only when the checkout was read.
        const AddFundCheckout checkout = BillingService::readCheckout(o);
        const QUrl url(checkout.url);
        (void)CheckoutAddress::mayLoad(url);
        (void)CheckoutAddress::classify(url);
    } catch (const std::exception &) {
    }
    (void)AddFundCheckout::fromJson(o);
    (void)BillingService::isPaid(o);
    (void)BillingService::cardPollEnds(o);
    (void)BillingService::cryptoPollEnds(o);
}

void setUp()
{
    Fuzz::useFixedService();
}
} // namespace

FUZZ_EACH_JSON_OBJECT(setUp, exercise)
