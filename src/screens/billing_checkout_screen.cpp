#include "screens/billing_checkout_screen.h"

#include "widgets/navigator.h"
#include "providers/auth_provider.h"
#include "services/api_client.h"
#include "services/billing_service.h"
#include "config/checkout_address.h"
#include "theme/app_theme.h"
#include "widgets/in_app_browser.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include <QCoroTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {
constexpr int kWideWindow = 720;
constexpr int kMaxColumn = 920;
} // namespace

BillingCheckoutScreen::BillingCheckoutScreen(AuthProvider *auth, QString title, QString url,
                                             std::optional<qint64> intentId, qint64 expiresIn, QWidget *parent)
    : QWidget(parent), m_auth(auth), m_title(std::move(title)), m_url(url), m_intentId(intentId),
      m_expiresIn(expiresIn), m_clock([] { return QDateTime::currentDateTimeUtc(); })
{
    setObjectName(QStringLiteral("billingCheckoutScreen"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("checkoutBar"));
    bar->setStyleSheet(QStringLiteral("#checkoutBar { background: white; border-bottom: 1px solid %1; }")
                           .arg(AppTheme::divider.name()));
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 6, 8, 6);
    auto *close = new QToolButton(bar);
    close->setText(QStringLiteral("✕"));
    close->setToolTip(QStringLiteral("Close"));
    close->setAccessibleName(QStringLiteral("Close"));
    close->setFixedSize(40, 40);
    close->setStyleSheet(AppTheme::roundButtonStyleSheet(40));
    connect(close, &QToolButton::clicked, this, &BillingCheckoutScreen::closeUnpaid);
    auto *titleLabel = new QLabel(bar);
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setText(m_title);
    titleLabel->setFont(AppTheme::font(18, 700));
    auto *refresh = new QToolButton(bar);
    refresh->setObjectName(QStringLiteral("reloadCheckout"));
    refresh->setText(QStringLiteral("⟳"));
    refresh->setToolTip(QStringLiteral("Reload"));
    refresh->setAccessibleName(QStringLiteral("Reload"));
    refresh->setFixedSize(40, 40);
    refresh->setStyleSheet(AppTheme::roundButtonStyleSheet(40));
    connect(refresh, &QToolButton::clicked, this, &BillingCheckoutScreen::reload);
    row->addWidget(close);
    row->addWidget(titleLabel, 1);
    row->addWidget(refresh);
    root->addWidget(bar);

    auto *body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    m_column = new QWidget(this);
    auto *column = new QVBoxLayout(m_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_progress = new QProgressBar(m_column);
    m_progress->setRange(0, 0);
    m_progress->setFixedHeight(2);
    m_progress->setTextVisible(false);
    m_progress->setStyleSheet(QStringLiteral("QProgressBar { border: none; background: %1; }"
                                             "QProgressBar::chunk { background: %2; }")
                                  .arg(AppTheme::divider.name(), AppTheme::primary.name()));
    column->addWidget(m_progress);
    QPointer<BillingCheckoutScreen> self(this);
    m_browser = new InAppBrowser(
        m_url,
        [self](const QUrl &u) {
            if (self)
                self->onUrl(u);
        },
        [self](bool loading) {
            if (!self)
                return;
            self->m_loading = loading;
            self->m_progress->setVisible(loading);
        },
        m_column);
    column->addWidget(m_browser, 1);
    body->addStretch(0);
    body->addWidget(m_column, 1);
    body->addStretch(0);
    root->addLayout(body, 1);

    if (m_intentId) {
        const qint64 id = *m_intentId;
        QTimer::singleShot(0, this, [self, id] {
            if (self)
                self->pollIntent(id);
        });
    }
}

BillingCheckoutScreen::~BillingCheckoutScreen() = default;

qint64 BillingCheckoutScreen::pollWindowSeconds(qint64 expiresIn)
{
    return std::clamp<qint64>(expiresIn, 60, 3600);
}

void BillingCheckoutScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Centred and at most 920 wide on a wide window.
    m_column->setMaximumWidth(width() >= kWideWindow ? kMaxColumn : QWIDGETSIZE_MAX);
}

void BillingCheckoutScreen::reload()
{
    if (m_browser)
        m_browser->reload();
}

QCoro::Task<std::optional<QJsonObject>> BillingCheckoutScreen::askStatus(qint64 intentId)
{
    QPointer<AuthProvider> auth = m_auth;
    if (!auth)
        co_return std::nullopt;
    try {
        BillingService billing(auth->api());
        const QJsonObject status = co_await billing.intentStatus(intentId);
        co_return status;
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<void> BillingCheckoutScreen::onUrl(QUrl url)
{
    if (m_finished || url.isEmpty())
        co_return;
    QPointer<BillingCheckoutScreen> self(this);
    switch (CheckoutAddress::classify(url)) {
    case CheckoutAddress::Kind::other:
        co_return;
    case CheckoutAddress::Kind::cancel:
        co_await finish(false);
        co_return;
    case CheckoutAddress::Kind::success:
        break;
    }
    if (!m_intentId) {
        co_await finish(true);
        co_return;
    }
    // The page alone proves nothing: the service must say the intent is paid.
    const std::optional<QJsonObject> status = co_await askStatus(*m_intentId);
    if (!self || m_finished)
        co_return;
    if (status && BillingService::isPaid(*status))
        co_await finish(true);
}

QCoro::Task<void> BillingCheckoutScreen::pollIntent(qint64 intentId)
{
    QPointer<BillingCheckoutScreen> self(this);
    const QDateTime deadline = m_clock().addSecs(pollWindowSeconds(m_expiresIn));
    m_polling = true;
    while (self && !m_finished) {
        if (m_clock() >= deadline)
            break;
        {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(m_interval);
            co_await timer;
        }
        if (!self || m_finished)
            co_return;
        const std::optional<QJsonObject> status = co_await askStatus(intentId);
        if (!self || m_finished)
            co_return;
        if (!status)
            continue; // a failed request: try again at the next tick
        if (BillingService::isPaid(*status)) {
            m_polling = false;
            co_await finish(true);
            co_return;
        }
        if (BillingService::cardPollEnds(*status))
            break;
    }
    if (self)
        m_polling = false;
}

QCoro::Task<void> BillingCheckoutScreen::finish(bool paid)
{
    if (m_finished)
        co_return;
    m_finished = true;
    QPointer<BillingCheckoutScreen> self(this);
    QPointer<AuthProvider> auth = m_auth;
    if (paid && auth)
        co_await auth->refreshMe();
    if (!self)
        co_return;
    Q_EMIT done(paid);
    if (Navigator *nav = Navigator::of(this))
        nav->popPage(this, paid);
}

void BillingCheckoutScreen::closeUnpaid()
{
    // Decided: a poll reply that comes later pops nothing.
    m_finished = true;
    Q_EMIT done(false);
    if (Navigator *nav = Navigator::of(this))
        nav->popPage(this, false);
}
