#pragma once

#include "models/billing.h"
#include "net/request_scope.h"
#include "ports/premium_wallet.h"

#include <QPointer>

#include <functional>
#include <optional>

class AuthProvider;

// The checkout pages, pushed by the app on its root navigator. Each
// completes with true (paid), false (cancelled or closed) or none
// (dismissed otherwise).
struct WalletCheckoutPages {
    std::function<QCoro::Task<std::optional<bool>>(AddFundCheckout checkout)> crypto;
    std::function<QCoro::Task<std::optional<bool>>(QString title, QString url, std::optional<qint64> intentId,
                                                   qint64 expiresIn)>
        card;
};

// The wallet's requests: catalogue, purchases with the balance and the
// start of adding funds, sent through the signed-in user's client.
class PremiumWalletProvider : public PremiumWallet {
    Q_OBJECT
public:
    PremiumWalletProvider(AuthProvider *auth, WalletCheckoutPages pages, QObject *parent = nullptr);

    PremiumWalletState::Shown shown() const override;
    QCoro::Task<void> load() override;
    QCoro::Task<Purchase> buy(QString type, qint64 itemId) override;
    QCoro::Task<std::optional<QString>> startCheckout() override;
    QCoro::Task<std::optional<QString>> runCheckout() override;
    bool hasCheckout() const override { return m_checkout.has_value(); }
    void dropCheckout() override { m_checkout.reset(); }

    // The text of a failure: the service's message, our own short text, or
    // a general one.
    static QString failureText(std::exception_ptr error);

private:
    QPointer<AuthProvider> m_auth;
    WalletCheckoutPages m_pages;
    // The catalogue's loads; purchases belong to the sign-in's scope, since
    // the service keeps them whether or not the wallet is still open.
    RequestScope m_requests;
    std::optional<AddFundCheckout> m_checkout;
    QString m_checkoutMethod;
};
