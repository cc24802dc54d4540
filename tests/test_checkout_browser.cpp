// The card checkout in the real embedded browser: the devserver's checkout
// page is paid with its own "Pay" button and the page returns true; a
// cancelled one returns false. The engine comes from its plugin, loaded by
// the first checkout.
#include "support/fixtures.h"
#include "support/platform_fakes.h"
#include "support/test_env.h"
#include "support/test_requests.h"

#include "widgets/navigator.h"
#include "platform/secure_store.h"
#include "screens/billing_checkout_screen.h"
#include "services/billing/billing_service.h"
#include "widgets/in_app_browser.h"

#include <QApplication>
#include <QFile>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {
bool mapsWebEngineCore()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6WebEngineCore");
}

QWebEngineView *viewIn(QWidget *root)
{
    return root->findChild<QWebEngineView *>();
}

// Runs a script in the page and returns when it has run.
void runScript(QWebEngineView *view, const QString &script)
{
    bool ran = false;
    view->page()->runJavaScript(script, [&ran](const QVariant &) { ran = true; });
    QTRY_VERIFY_WITH_TIMEOUT(ran, 20000);
}
} // namespace

class CheckoutBrowserTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        SecureStore::setInstance(&m_store);
        m_env.server().seedDemo();
    }
    void cleanupTestCase() { SecureStore::setInstance(nullptr); }

    void payAndCancel_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("paid");
        QTest::newRow("Pay") << "pay" << true;
        QTest::newRow("Cancel") << "cancel" << false;
    }
    void payAndCancel()
    {
        QFETCH(QString, button);
        QFETCH(bool, paid);
        freshStart(m_env, m_store);
        SessionServices s;
        s.signIn(QStringLiteral("alice"));
        DevUser &alice = m_env.server().users[*m_env.server().userIdByLogin(QStringLiteral("alice"))];
        const double before = alice.accountBalance;
        BillingService billing(&s.api);
        const AddFundCheckout checkout = await(billing.addFund(testRequests(), 25, QStringLiteral("card")));

        Navigator nav;
        nav.setRoot(new QWidget);
        nav.resize(900, 700);
        nav.show();
        auto *page = new BillingCheckoutScreen(&s.auth, QStringLiteral("Card payment"), checkout.url, checkout.intentId,
                                               checkout.expiresIn.value_or(1800));
        // Only the return address may end this run, not the poll.
        page->setPollInterval(1h);
        std::optional<QVariant> result;
        [](Navigator *n, QWidget *p, std::optional<QVariant> *out) -> QCoro::Task<void> {
            *out = co_await n->push(p);
        }(&nav, page, &result);

        QTRY_VERIFY_WITH_TIMEOUT(page->browser()->ready(), 30000);
        QVERIFY2(!page->browser()->error(), qPrintable(page->browser()->error().value_or(QString())));
        QVERIFY(InAppBrowser::engineLoaded());
        QVERIFY(mapsWebEngineCore());
        QWebEngineView *view = viewIn(page);
        QVERIFY(view);
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), 30000);
        QCOMPARE(view->url().toString(), checkout.url);
        // The page sees no object of the client, and gets no pop-ups.
        bool ran = false;
        QVariant probe;
        view->page()->runJavaScript(
            QStringLiteral("typeof qt === 'undefined' && window.open('https://a.test') === null"),
            [&](const QVariant &v) {
                probe = v;
                ran = true;
            });
        QTRY_VERIFY_WITH_TIMEOUT(ran, 20000);
        QCOMPARE(probe, QVariant(true));

        runScript(view, QStringLiteral("document.getElementById('%1').click()").arg(button));
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 30000);
        QCOMPARE(*result, QVariant(paid));
        QCOMPARE(alice.accountBalance, paid ? before + 25 : before);
        if (paid)
            QCOMPARE(s.auth.user()->accountBalance(), before + 25);
    }

private:
    TestEnv m_env;
    MemorySecureStore m_store;
};

int main(int argc, char **argv)
{
    // The engine refuses to run as root with its sandbox on. No GL attribute
    // is set here: the client sets none either.
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    QApplication app(argc, argv);
    CheckoutBrowserTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_checkout_browser.moc"
