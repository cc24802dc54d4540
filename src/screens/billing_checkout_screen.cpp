/*
 * Shows a checkout address in a framed browser and settles the page as paid or unpaid. Two paths
 * lead to finish(): an address the browser reports through onUrl(), and, when an intent id was
 * given, the loop in pollIntent() that asks the billing service at intervals. m_finished is their
 * shared latch, and each path tests it again after a wait, since the other may have settled
 * meanwhile. The result goes out as done() first and then as the value popped from the navigator.
 */
#include "screens/billing_checkout_screen.h"

#include "widgets/navigator.h"
#include "providers/auth_provider.h"
#include "net/api_client.h"
#include "services/billing/billing_service.h"
#include "config/checkout_address.h"
#include "theme/app_theme.h"
#include "theme/icons.h"
#include "widgets/in_app_browser.h"
#include "widgets/in_app_browser_frame.h"

#include <QTimer>
#include <QVBoxLayout>

#include <QCoroTimer>

#include <algorithm>

namespace {
constexpr int kWideWindow = 720;
constexpr int kMaxColumn = 920;

} // namespace

// Without an intent id no polling is started, so only a reported address or the close button can
// settle the page.
BillingCheckoutScreen::BillingCheckoutScreen(AuthProvider *auth, QString title, QString url,
                                             std::optional<qint64> intentId, qint64 expiresIn, QWidget *parent)
    : QWidget(parent)
    , m_auth(auth)
    , m_title(std::move(title))
    , m_url(url)
    , m_intentId(intentId)
    , m_expiresIn(expiresIn)
    , m_clock([] { return QDateTime::currentDateTimeUtc(); })
{
    setObjectName(QStringLiteral("billingCheckoutScreen"));
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    QPointer<BillingCheckoutScreen> self(this);
    m_frame = new InAppBrowserFrame(
        makeIcon(Icon::close, AppTheme::textColor, 24), QStringLiteral("Close"), m_title, m_url,
        [self](const QUrl &u) {
            if (self)
                self->onUrl(u);
        },
        this);
    // Centred and at most 920 wide on a wide window.
    m_frame->setColumn(kWideWindow, kMaxColumn);
    root->addWidget(m_frame);
    connect(m_frame, &InAppBrowserFrame::exitClicked, this, &BillingCheckoutScreen::closeUnpaid);

    if (m_intentId) {
        const qint64 id = *m_intentId;
        // The poll starts from the event loop, after the constructor has returned. That leaves the
        // creator time to set the clock and the interval, which pollIntent() reads.
        QTimer::singleShot(0, this, [self, id] {
            if (self)
                self->pollIntent(id);
        });
    }
}

BillingCheckoutScreen::~BillingCheckoutScreen() = default;

bool BillingCheckoutScreen::loading() const
{
    return m_frame->loading();
}

InAppBrowser *BillingCheckoutScreen::browser() const
{
    return m_frame->browser();
}

// Example: 0 becomes 60, 900 stays 900 and 7200 becomes 3600.
qint64 BillingCheckoutScreen::pollWindowSeconds(qint64 expiresIn)
{
    return std::clamp<qint64>(expiresIn, 60, 3600);
}

void BillingCheckoutScreen::reload()
{
    m_frame->browser()->reload();
}

// Folds a vanished provider and a failed request into nullopt. Callers therefore see no exception
// from the request and must read nullopt as "not known", not as "unpaid".
QCoro::Task<std::optional<QJsonObject>> BillingCheckoutScreen::askStatus(qint64 intentId)
{
    QPointer<AuthProvider> auth = m_auth;
    if (!auth)
        co_return std::nullopt;
    try {
        BillingService billing(auth->api());
        const QJsonObject status = co_await billing.intentStatus(m_requests, intentId);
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
    case CheckoutAddress::Kind::other: co_return;
    case CheckoutAddress::Kind::cancel: co_await finish(false); co_return;
    case CheckoutAddress::Kind::success: break;
    }
    if (!m_intentId) {
        co_await finish(true);
        co_return;
    }
    // The page alone proves nothing: the service must say the intent is paid.
    const std::optional<QJsonObject> status = co_await askStatus(*m_intentId);
    if (!self || m_finished)
        co_return;
    // An unpaid or unknown status leaves the page open; a poll that is still running may confirm
    // the payment later.
    if (status && BillingService::isPaid(*status))
        co_await finish(true);
}

QCoro::Task<void> BillingCheckoutScreen::pollIntent(qint64 intentId)
{
    QPointer<BillingCheckoutScreen> self(this);
    // The window counts from the start of the loop. The deadline is tested before each wait, so
    // the last question can go out up to about one interval after it.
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
        // Ends only the polling. The page stays open, and a reported address or the close button
        // can still settle it.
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
    // Set before refreshMe() suspends: a second confirmation that arrives during the refresh stops
    // at the check above.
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
