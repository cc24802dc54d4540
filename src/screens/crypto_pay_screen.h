#pragma once

#include "services/billing_service.h"
#include "services/request_scope.h"

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class AuthProvider;
class QLabel;
class QPushButton;
class QTimer;
class QToolButton;

// A crypto deposit: QR code, amount, the address to copy and a countdown to
// the checkout's expiry. Polls the intent; pops with true once the service
// reports it paid, with false from its close button.
class CryptoPayScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kTick{1000};
    static constexpr std::chrono::milliseconds kPoll{3000};
    static constexpr const char *kWaiting = "Waiting for on-chain confirmation…";
    static constexpr const char *kConfirmed = "Payment confirmed — wallet credited.";
    static constexpr const char *kNotTracked = "Checkout expired. Start a new Add Fund.";

    using Clock = std::function<QDateTime()>;

    CryptoPayScreen(AuthProvider *auth, AddFundCheckout checkout, QWidget *parent = nullptr);
    ~CryptoPayScreen() override;

    static constexpr const char *kBadAddress = "This deposit address is not valid. Start a new Add Fund.";

    // The text of the QR code: the payload, else a coin URI for BTC and ETH
    // with an amount, else the address; empty draws no code. A payload that
    // a scanner would open as a page, script or file is not drawn, nor
    // anything for a refused address.
    static QString qrData(const AddFundCheckout &checkout);
    // The address to show and copy: trimmed, only ASCII letters and digits
    // (a bidi control could make it read as another); empty when absent or
    // refused.
    static QString depositAddress(const AddFundCheckout &checkout);
    // An address came but is not one.
    static bool addressRefused(const AddFundCheckout &checkout);
    // "Expires in MM:SS" (minutes not capped), "Expired", or empty without an
    // expiry.
    static QString expiryText(const std::optional<QDateTime> &expiresAt, const QDateTime &now);
    static std::optional<QDateTime> expiryOf(const AddFundCheckout &checkout, const QDateTime &now);
    // Amount and symbol, each cleaned of bidi controls and isolated.
    static QString amountLabel(const AddFundCheckout &checkout);

    // Tests drive time and the poll themselves.
    void setClock(Clock clock);
    void setIntervals(std::chrono::milliseconds tick, std::chrono::milliseconds poll);
    void updateExpire();
    QCoro::Task<void> checkPaid();
    void copyAddress();
    void close(); // pops with false

    QString statusText() const { return m_status; }
    QString currentExpiryText() const { return m_expiryText; }
    bool paid() const { return m_paid; }
    bool finished() const { return m_finished; }
    bool polling() const;
    QPushButton *copyButton() const { return m_copy; }

Q_SIGNALS:
    // Emitted once with the page's result, just before it pops.
    void done(bool paid);

private:
    void build();
    void refreshTexts();
    QCoro::Task<void> finish();
    void pop(bool result);
    // The status polls; they end when the page goes.
    RequestScope m_requests;

    QPointer<AuthProvider> m_auth;
    AddFundCheckout m_checkout;
    Clock m_clock;
    QTimer *m_tick = nullptr;
    QTimer *m_poll = nullptr;
    bool m_finished = false;
    bool m_paid = false;
    QString m_status;
    std::optional<QDateTime> m_expiresAt;
    QString m_expiryText;
    QLabel *m_expiryLabel = nullptr;
    QLabel *m_statusLabel = nullptr;
    QPushButton *m_copy = nullptr;
    QToolButton *m_close = nullptr;
};
