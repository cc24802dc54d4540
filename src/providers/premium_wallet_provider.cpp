/*
 * Runs the wallet's requests and keeps their outcome in m_state, which shown() combines with the
 * signed-in user. Adding funds takes two steps: startCheckout() asks the service for a checkout
 * and stores it, then runCheckout() takes it out and opens the matching page. Failures inside
 * these requests become text through failureText(). Both this object and the sign-in can go away
 * during an await, so the coroutines hold guarded pointers and test them before touching either
 * again.
 */
#include "providers/premium_wallet_provider.h"

#include "providers/auth_provider.h"
#include "net/api_client.h"
#include "net/api_exception.h"
#include "services/billing/billing_service.h"

#include <QUrl>

PremiumWalletProvider::PremiumWalletProvider(AuthProvider *auth, WalletCheckoutPages pages, QObject *parent)
    : PremiumWallet(parent)
    , m_auth(auth)
    , m_pages(std::move(pages))
{
    // What shown() returns depends on the user, so a change of the user must also reach the
    // wallet's listeners.
    if (m_auth)
        connect(m_auth, &AuthProvider::changed, this, &PremiumWallet::changed);
}

// Rethrowing is how the stored exception gets its type back, so the handlers can choose the text.
// `error` must not be null, since rethrowing a null pointer is undefined.
QString PremiumWalletProvider::failureText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ApiException &e) {
        return e.message();
    } catch (const AppError &e) {
        return e.text();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("Something went wrong.");
}

PremiumWalletState::Shown PremiumWalletProvider::shown() const
{
    return m_state.shown(m_auth ? m_auth->user() : std::nullopt);
}

QCoro::Task<void> PremiumWalletProvider::load()
{
    QPointer<PremiumWalletProvider> self(this);
    QPointer<AuthProvider> auth = m_auth;
    if (!auth)
        co_return;
    m_state.loading = true;
    m_state.error.reset();
    Q_EMIT changed();
    std::exception_ptr failure;
    try {
        BillingService billing(auth->api());
        BillingCatalog catalog = co_await billing.catalog(m_requests);
        if (!self)
            co_return;
        // The catalogue is applied and announced before the user is refreshed, so it can show
        // without waiting for the second request. An exception from that refresh still ends up in
        // m_state.error, with the catalogue kept.
        m_state.applyCatalog(std::move(catalog));
        Q_EMIT changed();
        if (auth)
            co_await auth->refreshMe();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !failure)
        co_return;
    m_state.loading = false;
    m_state.error = failureText(failure);
    Q_EMIT changed();
}

QCoro::Task<PremiumWallet::Purchase> PremiumWalletProvider::buy(QString type, qint64 itemId)
{
    QPointer<PremiumWalletProvider> self(this);
    QPointer<AuthProvider> auth = m_auth;
    Purchase out;
    try {
        // Thrown inside the try so that a missing sign-in takes the same path as a failed request
        // and comes back in out.error.
        if (!auth)
            throw AppError(QStringLiteral("Not signed in"));
        BillingService billing(auth->api());
        const PurchaseResult result = co_await billing.buyWithBalance(auth->requests(), type, itemId);
        if (!self)
            co_return out;
        // The user from the purchase reply is put in place first, so the new balance need not wait
        // for the reload.
        if (auth)
            auth->updateUser(result.user);
        // load() catches its own failures, so a failed reload does not turn a completed purchase
        // into an error. The wallet may be gone afterwards, so the lines below use only locals.
        co_await load();
        const bool premium = type == QLatin1String("premium");
        out.title = premium ? QStringLiteral("Premium activated") : QStringLiteral("Purchase successful");
        out.text = result.message;
        const QString expiry = PremiumWalletState::fmtExpire(result.user.premiumExpiresAt());
        if (premium && !expiry.isEmpty())
            out.text += QStringLiteral("\n\nExpires: ") + expiry;
    } catch (...) {
        out.error = failureText(std::current_exception());
    }
    co_return out;
}

QCoro::Task<std::optional<QString>> PremiumWalletProvider::startCheckout()
{
    QPointer<PremiumWalletProvider> self(this);
    QPointer<AuthProvider> auth = m_auth;
    // The choices are copied before the await. If the user changes method or amount while the
    // request runs, the stored method still belongs to the checkout that was asked for.
    const QString method = m_state.payMethod;
    const double amount = m_state.fundAmount;
    const std::optional<QString> coin = m_state.coinToSend();
    std::optional<QString> refusal;
    try {
        if (!auth)
            throw AppError(QStringLiteral("Not signed in"));
        BillingService billing(auth->api());
        AddFundCheckout checkout = co_await billing.addFund(auth->requests(), amount, method, coin);
        if (!self)
            co_return refusal;
        m_checkout = std::move(checkout);
        m_checkoutMethod = method;
    } catch (...) {
        refusal = failureText(std::current_exception());
    }
    co_return refusal;
}

QCoro::Task<std::optional<QString>> PremiumWalletProvider::runCheckout()
{
    QPointer<PremiumWalletProvider> self(this);
    std::optional<QString> text;
    if (!m_checkout)
        co_return text;
    const AddFundCheckout checkout = *m_checkout;
    const QString method = m_checkoutMethod;
    const WalletCheckoutPages pages = m_pages;
    QPointer<AuthProvider> auth = m_auth;
    // Cleared before a page opens, so a second call during the payment finds nothing to run. The
    // copies above keep the checkout and the page functions alive even if the wallet closes
    // meanwhile.
    m_checkout.reset();
    std::optional<bool> result;
    try {
        if (method == QLatin1String("crypto")) {
            if (!pages.crypto)
                throw AppError(QStringLiteral("Crypto payments are not available yet."));
            result = co_await pages.crypto(checkout);
        } else {
            const QUrl url(checkout.url, QUrl::StrictMode);
            // The scheme is tested separately because a relative address such as "pay/42" also
            // parses as valid.
            if (!url.isValid() || url.scheme().isEmpty())
                throw ApiException(QStringLiteral("Invalid checkout URL"));
            if (!pages.card)
                throw AppError(QStringLiteral("Card payments are not available yet."));
            const qint64 expiresIn = checkout.expiresIn.value_or(1800);
            result = co_await pages.card(QStringLiteral("Card payment"), checkout.url, checkout.intentId, expiresIn);
        }
    } catch (...) {
        text = failureText(std::current_exception());
        co_return text;
    }
    // The user is refreshed whatever the page answered, as a payment may have gone through before
    // it was closed. A dismissal with no answer then gives no text.
    if (auth)
        co_await auth->refreshMe();
    if (!result)
        co_return text;
    text = *result ? QStringLiteral("Payment received. Balance updated.")
                   : QStringLiteral("Checkout closed. Balance updates when payment confirms.");
    co_return text;
}
