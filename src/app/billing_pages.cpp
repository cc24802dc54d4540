/*
 * Makes the two callbacks through which the wallet opens a payment page and waits for its outcome.
 * Each callback starts a coroutine that builds its page, pushes it on the navigator and resumes
 * with the value the push yields, reduced to true, false or no answer. The navigator and the auth
 * provider are held as guarded pointers, so a callback kept longer than the navigator yields no
 * answer instead of reaching a deleted object.
 */
#include "app/billing_pages.h"

#include "widgets/navigator.h"
#include "providers/auth_provider.h"
#include "net/api_client.h"
#include "screens/billing_checkout_screen.h"
#include "screens/crypto_pay_screen.h"
#include "widgets/in_app_browser.h"

#include <QPointer>

namespace {
std::optional<bool> resultOf(const QVariant &v)
{
    // The type must be exactly bool. An empty QVariant would turn into false through toBool,
    // making a page without an answer look like a refusal.
    if (v.metaType() != QMetaType::fromType<bool>())
        return std::nullopt;
    return v.toBool();
}

QCoro::Task<std::optional<bool>> pushCrypto(QPointer<Navigator> nav, QPointer<AuthProvider> auth,
                                            AddFundCheckout checkout)
{
    if (!nav)
        co_return std::nullopt;
    auto *page = new CryptoPayScreen(auth, std::move(checkout));
    const QVariant result = co_await nav->push(page);
    co_return resultOf(result);
}

QCoro::Task<std::optional<bool>> pushCard(QPointer<Navigator> nav, QPointer<AuthProvider> auth, QString title,
                                          QString url, std::optional<qint64> intentId, qint64 expiresIn,
                                          QStringList browserPlugins)
{
    if (!nav)
        co_return std::nullopt;
    auto *page = new BillingCheckoutScreen(auth, title, url, intentId, expiresIn);
    page->browser()->setEnginePlugins(std::move(browserPlugins));
    const QVariant result = co_await nav->push(page);
    co_return resultOf(result);
}
} // namespace

WalletCheckoutPages billingPages(Navigator *navigator, AuthProvider *auth, QStringList browserPlugins)
{
    QPointer<Navigator> nav(navigator);
    QPointer<AuthProvider> provider(auth);
    WalletCheckoutPages pages;
    // The lambda only forwards. The coroutine is a free function with by-value parameters, so its
    // frame owns what it needs across the wait even if this callback is destroyed meanwhile.
    pages.crypto = [nav, provider](AddFundCheckout checkout) { return pushCrypto(nav, provider, std::move(checkout)); };
    pages.card = [nav, provider, browserPlugins](QString title, QString url, std::optional<qint64> intentId,
                                                 qint64 expiresIn) {
        return pushCard(nav, provider, std::move(title), std::move(url), intentId, expiresIn, browserPlugins);
    };
    return pages;
}
