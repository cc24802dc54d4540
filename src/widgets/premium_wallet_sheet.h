#pragma once

#include "ports/premium_wallet.h"

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <memory>
#include <optional>

class MediaSource;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

// The wallet: a modal sheet over the window with the balances, premium plans,
// star packs and the start of adding funds. A click outside the card or
// Escape closes it at any time; the close button and "Back" not while busy.
class PremiumWalletSheet : public QWidget {
    Q_OBJECT
public:
    using Panel = PremiumWalletPanel;

    // Shows the wallet over the window of `parent` on the given panel and
    // completes when it closes. Outcome snack bars of a checkout appear over
    // `parent`'s window after that. Coin icons come from `media` (none
    // without one).
    static QCoro::Task<void> open(QWidget *parent, std::unique_ptr<PremiumWallet> wallet, MediaSource *media,
                                  Panel initial = Panel::menu);

    // `wallet` and `media` outlive the sheet.
    PremiumWalletSheet(QWidget *parent, PremiumWallet *wallet, MediaSource *media, Panel initial);
    ~PremiumWalletSheet() override;

    // The sheet shown over this widget's window, or none.
    static PremiumWalletSheet *current(const QWidget *context);

    const PremiumWalletState &state() const { return m_state; }
    QWidget *card() const { return m_card; }
    // Closes the sheet (a click outside does the same).
    void dismiss();

    QCoro::Task<void> load();
    QCoro::Task<void> buy(QString type, qint64 itemId);
    QCoro::Task<void> startAddFund();

    // For the panels' controls.
    void setPanel(Panel panel);
    void selectPlan(qint64 id);
    void selectPack(qint64 id);
    void setFundAmountText(const QString &text);
    void choosePreset(double amount);
    void chooseMethod(const QString &method);
    void chooseCoin(const QString &id);
    QLineEdit *amountField() const { return m_amountField; }

    // Card size: at most 480 wide and 0.88 of the window high (clamped to
    // 480..760), 28 px clear of every window edge.
    static QSize cardSize(const QSize &window);

Q_SIGNALS:
    void closed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuild();
    void place();
    QWidget *buildBody();
    QWidget *buildMenu();
    QWidget *buildPremium();
    QWidget *buildStars();
    QWidget *buildAddFund();
    void pressBuyPlan();
    void pressBuyPack();
    void snack(const QString &text);
    PremiumWalletState::Shown shown() const;

    QPointer<PremiumWallet> m_wallet;
    MediaSource *m_media = nullptr;
    PremiumWalletState &m_state;
    QWidget *m_card = nullptr;
    QLabel *m_title = nullptr;
    QToolButton *m_close = nullptr;
    QPushButton *m_back = nullptr;
    QVBoxLayout *m_bodyHost = nullptr;
    QWidget *m_body = nullptr;
    QLineEdit *m_amountField = nullptr;
    int m_scroll = 0;
    bool m_closing = false;
};
