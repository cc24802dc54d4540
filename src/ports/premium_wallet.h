#pragma once

#include "models/premium_wallet_state.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <optional>

// What the wallet sheet shows and what it asks for. The sheet renders the
// state and forwards presses; the billing provider behind it sends the
// requests, so the sheet never reaches a service.
class PremiumWallet : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    PremiumWalletState &state() { return m_state; }
    const PremiumWalletState &state() const { return m_state; }
    // The balances shown: the signed-in user's, else the catalogue's.
    virtual PremiumWalletState::Shown shown() const = 0;

    // The catalogue and the user again; the state says loading, then the
    // catalogue or the error.
    virtual QCoro::Task<void> load() = 0;

    // A purchase with the balance: the note to show, or the failure's text.
    struct Purchase {
        std::optional<QString> error;
        QString title;
        QString text;
    };
    virtual QCoro::Task<Purchase> buy(QString type, qint64 itemId) = 0;

    // Asks for a checkout of the state's amount, method and coin: none when
    // it was made (the sheet then closes), else the failure's text.
    virtual QCoro::Task<std::optional<QString>> startCheckout() = 0;
    // After the sheet closed: the checkout page of the last checkout made,
    // then the user again. The text to show over the page under the wallet,
    // or none.
    virtual QCoro::Task<std::optional<QString>> runCheckout() = 0;
    virtual bool hasCheckout() const = 0;
    virtual void dropCheckout() = 0;

Q_SIGNALS:
    void changed();

protected:
    PremiumWalletState m_state;
};
