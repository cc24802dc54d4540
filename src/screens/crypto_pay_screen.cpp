/*
 * Shows one crypto checkout and waits for the service to report it paid. The constructor lays the
 * checkout out once, then two timers take over: one rewrites the countdown, the other, started
 * only if there is an intent id, asks the billing service for the payment's status. Both store
 * their result in member strings, which refreshTexts() copies to the labels. A paid reply goes
 * through finish(), which refreshes the account before popping with true, while close() pops with
 * false. Both set m_finished, so a status reply that arrives afterwards is dropped.
 */
#include "screens/crypto_pay_screen.h"

#include "widgets/navigator.h"
#include "providers/auth_provider.h"
#include "net/api_client.h"
#include "theme/app_theme.h"
#include "theme/style.h"
#include "utils/display_text.h"
#include "utils/qr_code.h"
#include "widgets/snack_bar.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {
// The modules share what is left after the padding on both sides: 220 - 2 * 10 = 200 px.
constexpr int kQrSide = 220;
constexpr int kQrPadding = 10;

// Plain text format matters here: several of these labels carry strings from the checkout, and Qt
// would otherwise guess the format and could render markup in them.
QLabel *plain(const QString &text, QWidget *parent, int px, int weight = 400,
              const QColor &colour = AppTheme::textColor)
{
    auto *l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setFont(AppTheme::font(px, weight));
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colour.name()));
    return l;
}

// Absent, empty and blank values all end up as the fallback, so callers need a single isEmpty()
// test.
QString trimmedOr(const std::optional<QString> &v, const QString &fallback = {})
{
    const QString t = v.value_or(QString()).trimmed();
    return t.isEmpty() ? fallback : t;
}

// The symbol is cleaned before the empty test, so one that has nothing left after cleaning also
// becomes "CRYPTO".
QString shownSymbol(const AddFundCheckout &c)
{
    const QString symbol = DisplayText::isolated(trimmedOr(c.symbol));
    return symbol.isEmpty() ? QStringLiteral("CRYPTO") : symbol;
}

// The QR code, square modules on white, drawn to fill its box.
class QrView : public QWidget {
public:
    // The text is encoded once here, and painting only reads the matrix. When encodeQr() gives no
    // matrix, the widget stays a blank sheet and hasCode() tells the caller.
    QrView(const QString &data, QWidget *parent) : QWidget(parent), m_code(encodeQr(data))
    {
        setFixedSize(kQrSide, kQrSide);
        setAccessibleName(QStringLiteral("qr code"));
        setObjectName(QStringLiteral("qrCode"));
    }
    bool hasCode() const { return m_code.has_value(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), AppTheme::qrPaper);
        if (!m_code)
            return;
        const QRectF area = QRectF(rect()).adjusted(kQrPadding, kQrPadding, -kQrPadding, -kQrPadding);
        // Modules scale to the box instead of having a fixed size: a code of 25 modules gets 200 /
        // 25 = 8 px each, one of 33 about 6.06 px. Since the side can be fractional, each square
        // is drawn 0.02 px larger so that neighbours overlap a little.
        const qreal cell = area.width() / m_code->size;
        p.setPen(Qt::NoPen);
        p.setBrush(AppTheme::qrInk);
        for (int y = 0; y < m_code->size; ++y)
            for (int x = 0; x < m_code->size; ++x)
                if (m_code->dark(x, y))
                    p.drawRect(QRectF(area.left() + x * cell, area.top() + y * cell, cell + 0.02, cell + 0.02));
    }

private:
    std::optional<QrMatrix> m_code;
};
} // namespace

CryptoPayScreen::CryptoPayScreen(AuthProvider *auth, AddFundCheckout checkout, QWidget *parent)
    : QWidget(parent)
    , m_auth(auth)
    , m_checkout(std::move(checkout))
    , m_clock([] { return QDateTime::currentDateTimeUtc(); })
    , m_status(QString::fromUtf8(kWaiting))
{
    setObjectName(QStringLiteral("cryptoPayScreen"));
    setAutoFillBackground(true);
    // Fixed before the first countdown text. A relative lifetime is counted from this moment, so
    // working it out again on every tick would keep pushing the expiry forward.
    m_expiresAt = expiryOf(m_checkout, m_clock());
    // The labels must exist before updateExpire() runs below, because refreshTexts() writes to
    // them without a null check.
    build();

    m_tick = new QTimer(this);
    m_tick->setInterval(kTick);
    connect(m_tick, &QTimer::timeout, this, &CryptoPayScreen::updateExpire);
    // Called once by hand so the countdown is there at once and not after the first interval.
    updateExpire();
    m_tick->start();

    m_poll = new QTimer(this);
    m_poll->setInterval(kPoll);
    connect(m_poll, &QTimer::timeout, this, [this] { checkPaid(); });
    // Without an intent id there is nothing to ask about, so the page only shows the address and
    // the countdown. The first check runs at once; it comes after m_poll is created because a
    // reply may stop that timer.
    if (m_checkout.intentId) {
        m_poll->start();
        checkPaid();
    }
}

CryptoPayScreen::~CryptoPayScreen() = default;

// One foreign character refuses the whole address; it is not stripped, since a shortened address
// would be a different one. "abc-123" gives an empty string, " abc123 " gives "abc123". An address
// with a prefix such as "bitcoin:" is refused too, because of the colon.
QString CryptoPayScreen::depositAddress(const AddFundCheckout &c)
{
    const QString address = trimmedOr(c.address);
    const bool plainAscii = std::all_of(address.cbegin(), address.cend(), [](QChar ch) {
        const char16_t u = ch.unicode();
        return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
    });
    return plainAscii ? address : QString();
}

// Tells a refused address from an absent one, as depositAddress() returns an empty string for
// both.
bool CryptoPayScreen::addressRefused(const AddFundCheckout &c)
{
    return !trimmedOr(c.address).isEmpty() && depositAddress(c).isEmpty();
}

// Sources are tried in order, and a refused address ends the search first, even if the payload
// looks usable.
QString CryptoPayScreen::qrData(const AddFundCheckout &c)
{
    if (addressRefused(c))
        return {};
    const QString payload = trimmedOr(c.qrPayload);
    static const QRegularExpression opensSomething(QStringLiteral("^\\s*(javascript|data|file|https?)\\s*:"),
                                                   QRegularExpression::CaseInsensitiveOption);
    if (!payload.isEmpty() && !opensSomething.match(payload).hasMatch())
        return payload;
    const QString address = depositAddress(c);
    if (address.isEmpty())
        return {};
    // The symbol is compared in upper case, so "btc" with address abc and amount 0.005 gives
    // "bitcoin:abc?amount=0.005". Without an amount the bare address is used.
    const QString symbol = c.symbol.value_or(QString()).toUpper();
    const QString amount = trimmedOr(c.cryptoAmount);
    if (!amount.isEmpty() && symbol == QLatin1String("BTC"))
        return QStringLiteral("bitcoin:") + address + QStringLiteral("?amount=") + amount;
    if (!amount.isEmpty() && symbol == QLatin1String("ETH"))
        return QStringLiteral("ethereum:") + address + QStringLiteral("?amount=") + amount;
    return address;
}

// An absolute expiry wins over a lifetime in seconds. With neither there is no expiry, and the
// countdown stays hidden.
std::optional<QDateTime> CryptoPayScreen::expiryOf(const AddFundCheckout &c, const QDateTime &now)
{
    if (c.expiresAt)
        return c.expiresAt;
    if (c.expiresIn)
        return now.addSecs(*c.expiresIn);
    return std::nullopt;
}

QString CryptoPayScreen::expiryText(const std::optional<QDateTime> &expiresAt, const QDateTime &now)
{
    if (!expiresAt)
        return {};
    // Whole seconds, towards zero.
    const qint64 left = now.msecsTo(*expiresAt) / 1000;
    // Less than a full second left already counts as expired: 999 ms gives 0.
    if (left <= 0)
        return QStringLiteral("Expired");
    // Pads to two digits without cutting longer numbers: 125 s gives "02:05" and 3700 s gives
    // "61:40".
    const auto two = [](qint64 n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    return QStringLiteral("Expires in ") + two(left / 60) + QLatin1Char(':') + two(left % 60);
}

// Without an amount the symbol stands alone, so the label is not empty.
QString CryptoPayScreen::amountLabel(const AddFundCheckout &c)
{
    const QString amount = DisplayText::isolated(trimmedOr(c.cryptoAmount));
    const QString symbol = shownSymbol(c);
    return amount.isEmpty() ? symbol : amount + QLatin1Char(' ') + symbol;
}

// The expiry is worked out again because a lifetime in seconds must start from the new clock's
// time, not from the one used in the constructor.
void CryptoPayScreen::setClock(Clock clock)
{
    m_clock = std::move(clock);
    m_expiresAt = expiryOf(m_checkout, m_clock());
    updateExpire();
}

// A running timer goes on with the new interval, and a stopped one stays stopped, so this does not
// start polling for a checkout without an intent.
void CryptoPayScreen::setIntervals(std::chrono::milliseconds tick, std::chrono::milliseconds poll)
{
    m_tick->setInterval(tick);
    m_poll->setInterval(poll);
}

bool CryptoPayScreen::polling() const
{
    return m_poll->isActive();
}

// Builds the widgets once from the checkout. Later updates touch only the expiry and status
// labels, so a change to m_checkout after this would not show.
void CryptoPayScreen::build()
{
    QPalette pal = palette();
    pal.setColor(QPalette::Window, AppTheme::screenBackground);
    setPalette(pal);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("cryptoBar"));
    bar->setStyleSheet(QStringLiteral("#cryptoBar { background: %1; border-bottom: 1px solid %2; }")
                           .arg(AppTheme::css(AppTheme::surface), AppTheme::divider.name()));
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 6, 16, 6);
    m_close = new QToolButton(bar);
    m_close->setText(QStringLiteral("✕"));
    m_close->setToolTip(QStringLiteral("Close"));
    m_close->setAccessibleName(QStringLiteral("Close"));
    m_close->setFixedSize(40, 40);
    m_close->setStyleSheet(AppTheme::roundButtonStyleSheet(40));
    connect(m_close, &QToolButton::clicked, this, &CryptoPayScreen::close);
    barRow->addWidget(m_close);
    barRow->addWidget(plain(QStringLiteral("Crypto payment"), bar, 18, 700), 1);
    root->addWidget(bar);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }") + AppTheme::scrollBarStyleSheet());
    auto *holder = new QWidget;
    holder->setObjectName(QStringLiteral("cryptoHolder"));
    holder->setStyleSheet(QStringLiteral("#cryptoHolder { background: %1; }").arg(AppTheme::screenBackground.name()));
    auto *centre = new QHBoxLayout(holder);
    centre->setContentsMargins(16, 20, 16, 20);
    auto *card = new QFrame(holder);
    card->setObjectName(QStringLiteral("cryptoCard"));
    card->setMaximumWidth(480);
    card->setStyleSheet(QStringLiteral("#cryptoCard { background: %1; border-radius: %2px; }")
                            .arg(AppTheme::css(AppTheme::surface))
                            .arg(Style::Radius::sheet));
    // The card's stretch of 100 against 1 on each side gives it nearly the full width of a narrow
    // window. Once it reaches its maximum of 480 px, the side stretches share the rest and keep it
    // centred.
    centre->addStretch(1);
    centre->addWidget(card, 100);
    centre->addStretch(1);
    scroll->setWidget(holder);
    root->addWidget(scroll, 1);

    auto *box = new QVBoxLayout(card);
    box->setContentsMargins(22, 20, 22, 20);
    box->setSpacing(10);
    box->addWidget(plain(QStringLiteral("Add Funds"), card, 20, 700));

    // Empty for a missing address without a usable payload and for a refused address. In the
    // second case the more exact message further down appears as well.
    const QString data = qrData(m_checkout);
    if (data.isEmpty()) {
        QLabel *missing = plain(QStringLiteral("Deposit address missing. Try again."), card, 14, 500, AppTheme::error);
        missing->setAlignment(Qt::AlignCenter);
        missing->setObjectName(QStringLiteral("qrMissing"));
        box->addWidget(missing);
    } else {
        auto *frame = new QFrame(card);
        frame->setObjectName(QStringLiteral("qrFrame"));
        frame->setStyleSheet(QStringLiteral("#qrFrame { background: %1; border: 1px solid %2; border-radius: %3px; }")
                                 .arg(AppTheme::css(AppTheme::qrPaper), AppTheme::divider.name())
                                 .arg(Style::Radius::card));
        auto *fl = new QVBoxLayout(frame);
        fl->setContentsMargins(6, 6, 6, 6);
        auto *qr = new QrView(data, frame);
        fl->addWidget(qr);
        // The empty frame stays when the text could not be encoded. The address below can still be
        // copied.
        if (!qr->hasCode())
            qr->setToolTip(QStringLiteral("This payment text is too long for a QR code."));
        box->addWidget(frame, 0, Qt::AlignHCenter);
    }

    const QString label = amountLabel(m_checkout);
    QLabel *amount = plain(label, card, 24, 700);
    amount->setAlignment(Qt::AlignCenter);
    amount->setObjectName(QStringLiteral("amountLabel"));
    box->addWidget(amount);
    // The dollar value is optional: 12.5 shows as "≈ $12.50 USD", and without it the line tells
    // the user to send the amount above.
    QLabel *usd = plain(m_checkout.usdAmount ? QStringLiteral("≈ $") + QString::number(*m_checkout.usdAmount, 'f', 2)
                                                   + QStringLiteral(" USD")
                                             : QStringLiteral("Send the exact amount above"),
                        card, 13, 400, AppTheme::muted);
    usd->setAlignment(Qt::AlignCenter);
    box->addWidget(usd);
    // A missing, zero or negative rate leaves the line out.
    if (m_checkout.rateUsd && *m_checkout.rateUsd > 0) {
        const QString symbol = shownSymbol(m_checkout);
        QLabel *rate = plain(QStringLiteral("1 ") + symbol + QStringLiteral(" = $")
                                 + QString::number(*m_checkout.rateUsd, 'f', 2) + QStringLiteral(" · live rate"),
                             card, 12, 400, AppTheme::muted);
        rate->setAlignment(Qt::AlignCenter);
        box->addWidget(rate);
    }
    box->addWidget(plain(QStringLiteral("Send exactly ") + label + QStringLiteral(" to:"), card, 13, 500));

    const QString address = depositAddress(m_checkout);
    if (addressRefused(m_checkout)) {
        QLabel *refused = plain(QString::fromUtf8(kBadAddress), card, 13, 500, AppTheme::error);
        refused->setObjectName(QStringLiteral("addressRefused"));
        box->addWidget(refused);
    }
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    QLabel *addressBox = plain(address.isEmpty() ? QStringLiteral("—") : address, card, 13);
    addressBox->setObjectName(QStringLiteral("addressBox"));
    // Not selectable: the breaks below would be copied with it. "Copy"
    // copies the address as it stands.
    addressBox->setWordWrap(true);
    // Replaces the style sheet set by plain(), so the text colour has to be given again. The
    // selector keeps the border on the box itself.
    addressBox->setStyleSheet(QStringLiteral("#addressBox { border: 1px solid %1; border-radius: %4px; padding: 8px;"
                                             " color: %2; background: %3; }")
                                  .arg(AppTheme::divider.name(), AppTheme::textColor.name(), AppTheme::fieldFill.name())
                                  .arg(Style::Radius::compact));
    // Addresses have no spaces: let them break anywhere.
    addressBox->setText(address.isEmpty() ? QStringLiteral("—")
                                          : address.split(QString(), Qt::SkipEmptyParts).join(QChar(0x200B)));
    row->addWidget(addressBox, 1);
    m_copy = new QPushButton(QStringLiteral("Copy"), card);
    m_copy->setObjectName(QStringLiteral("copyAddress"));
    // Off whenever the box shows the dash, so there is an address to copy when the button can be
    // pressed.
    m_copy->setEnabled(!address.isEmpty());
    m_copy->setMinimumHeight(40);
    connect(m_copy, &QPushButton::clicked, this, &CryptoPayScreen::copyAddress);
    row->addWidget(m_copy, 0, Qt::AlignVCenter);
    box->addLayout(row);

    m_expiryLabel = plain(QString(), card, 14, 700, AppTheme::warning);
    m_expiryLabel->setAlignment(Qt::AlignCenter);
    m_expiryLabel->setObjectName(QStringLiteral("expiryLabel"));
    box->addWidget(m_expiryLabel);
    m_statusLabel = plain(m_status, card, 13, 500, AppTheme::muted);
    m_statusLabel->setAlignment(Qt::AlignCenter);
    m_statusLabel->setObjectName(QStringLiteral("statusLabel"));
    box->addWidget(m_statusLabel);
    QLabel *note =
        plain(QStringLiteral("Powered by Crypnio — balance updates automatically after on-chain confirmation."), card,
              11, 400, AppTheme::muted);
    note->setAlignment(Qt::AlignCenter);
    box->addWidget(note);
    root->addStretch(0);
}

// The one place that moves state to the labels: change m_status, m_paid or m_expiryText first,
// then call this. The status style is rebuilt here because its colour depends on m_paid.
void CryptoPayScreen::refreshTexts()
{
    m_expiryLabel->setText(m_expiryText);
    m_expiryLabel->setVisible(!m_expiryText.isEmpty());
    m_statusLabel->setText(m_status);
    m_statusLabel->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                                     .arg((m_paid ? AppTheme::moneyGreen : AppTheme::muted).name()));
}

// Only the text changes at expiry. Polling goes on past "Expired", so a payment the service
// confirms late is still picked up.
void CryptoPayScreen::updateExpire()
{
    m_expiryText = expiryText(m_expiresAt, m_clock());
    refreshTexts();
}

// One poll. The timer does not wait for an earlier reply, so several of these can be under way
// together and the state has to be checked again after the await.
QCoro::Task<void> CryptoPayScreen::checkPaid()
{
    if (!m_checkout.intentId || m_finished || m_paid || !m_auth)
        co_return;
    // The page can be destroyed during the await. This pointer lives in the coroutine, so it can
    // be tested without touching the page.
    QPointer<CryptoPayScreen> self(this);
    BillingService billing(m_auth->api());
    QJsonObject status;
    try {
        status = co_await billing.intentStatus(m_requests, *m_checkout.intentId);
    } catch (...) {
        co_return; // silent: the next tick asks again
    }
    // Tests the page before its member. m_finished covers a reply that arrives after the user
    // closed the page or after another poll saw the payment.
    if (!self || m_finished)
        co_return;
    // The confirmation is shown before finish() is awaited, so it is visible while the account is
    // refreshed.
    if (BillingService::isPaid(status)) {
        m_paid = true;
        m_status = QString::fromUtf8(kConfirmed);
        refreshTexts();
        co_await finish();
        co_return;
    }
    // The service will not report anything further for this intent. Polling stops but the page
    // stays open until the user closes it, so m_finished is left alone.
    if (BillingService::cryptoPollEnds(status)) {
        m_status = QString::fromUtf8(kNotTracked);
        m_poll->stop();
        refreshTexts();
    }
}

QCoro::Task<void> CryptoPayScreen::finish()
{
    if (m_finished)
        co_return;
    // Set before the await: a second paid reply that comes during the refresh must not finish the
    // page again.
    m_finished = true;
    m_tick->stop();
    m_poll->stop();
    QPointer<CryptoPayScreen> self(this);
    // Awaited before the pop, so the account has been refreshed by the time the caller gets its
    // result. Without a provider the page pops straight away.
    QPointer<AuthProvider> auth = m_auth;
    if (auth)
        co_await auth->refreshMe();
    if (self)
        pop(true);
}

// Reads the checkout again and not the label, whose text holds a zero-width space between the
// characters.
void CryptoPayScreen::copyAddress()
{
    const QString address = depositAddress(m_checkout);
    if (address.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(address);
    SnackBar::show(this, QStringLiteral("Address copied"));
}

// The timers are stopped before the pop because the page may live on for a while after it, and a
// tick would still reach it.
void CryptoPayScreen::close()
{
    m_tick->stop();
    m_poll->stop();
    m_finished = true;
    pop(false);
}

// The signal goes out first, while the page is still in place. Without a Navigator above it, the
// signal is the only result and the page stays where it is.
void CryptoPayScreen::pop(bool result)
{
    Q_EMIT done(result);
    if (Navigator *nav = Navigator::of(this))
        nav->popPage(this, result);
}
