// The wallet sheet, its add-funds panel, the crypto payment page and the
// checkout address rules, offscreen against the devserver.
#include "support/fixtures.h"
#include "support/platform_fakes.h"
#include "support/test_env.h"
#include "support/test_requests.h"

#include "widgets/navigator.h"
#include "platform/secure_store.h"
#include "models/premium_wallet_state.h"
#include "providers/premium_wallet_provider.h"
#include "services/media/media_cache_service.h"
#include "screens/billing_checkout_screen.h"
#include "screens/crypto_pay_screen.h"
#include "config/checkout_address.h"
#include "utils/display_text.h"
#include "utils/qr_code.h"
#include "widgets/in_app_browser.h"
#include "widgets/premium_wallet_sheet.h"
#include "widgets/snack_bar.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QToolButton>

#include <cmath>
#include <memory>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {
// Gives the text of the snack bar current for the widget, or a null string when there is none, so
// comparing with QString() also proves that nothing was said. Tests pass the sheet while it is
// open and the page under it once it has closed.
QString snackText(QWidget *context)
{
    SnackBar *bar = SnackBar::current(context);
    return bar ? bar->text() : QString();
}

// Collects the texts of the labels below root at any depth. isVisibleTo(root) asks whether a label
// would show if root were shown, so this works on a page that was never shown, and labels of a
// hidden panel are left out. contains() on the result matches whole label texts, not parts of
// them.
QStringList labelTexts(const QWidget *root)
{
    QStringList out;
    for (const QLabel *l : root->findChildren<QLabel *>())
        if (l->isVisibleTo(root))
            out << l->text();
    return out;
}

// Looks for the engine in the process's own memory map, which lists a shared library however it
// came to be loaded. Where the map cannot be opened the answer is false.
bool mapsWebEngine()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    // Files under /proc report a size of zero, so the content is read to its end instead of by
    // size. The name is a prefix and matches any library that starts with it.
    return maps.readAll().contains("libQt6WebEngine");
}

// QVERIFY in a helper marks the test as failed but returns only from the helper, so the null check
// keeps the click off a null pointer while the caller goes on. The point is in the tile's own
// coordinates, near its top left corner.
void clickTile(QWidget *tile)
{
    QVERIFY(tile);
    QTest::mouseClick(tile, Qt::LeftButton, {}, QPoint(10, 10));
}

// Finds a widget by a Qt property. A widget without that property yields an invalid QVariant,
// which does not equal the value looked for. Null when nothing matches, which clickTile then
// reports as a failure.
QWidget *tileWith(QWidget *root, const char *property, const QVariant &value)
{
    for (QWidget *w : root->findChildren<QWidget *>())
        if (w->property(property) == value)
            return w;
    return nullptr;
}
} // namespace

// Alice signed in; a window of 1000 x 700 to open the wallet over.
struct WalletFixture : SessionServices {
    TestEnv &env;
    // Owns page and everything parented below it. As a member of the derived struct it is
    // destroyed before the SessionServices base, so widgets that are still open go away while auth
    // exists.
    std::unique_ptr<QWidget> window;
    QPointer<QWidget> page;
    // Turns null by itself when the sheet is deleted; tests wait for that to know the sheet has
    // closed. Do not call through it after that point.
    QPointer<PremiumWalletSheet> sheet;
    // The checkout pages the wallet opens.
    WalletCheckoutPages pages;

    // The account is set on the server before the sign-in, so the user the client gets starts from
    // this balance, without premium and with no Stars. Tests rely on those values, such as 30 -
    // 9.99 = 20.01 after buying a plan.
    explicit WalletFixture(TestEnv &e, double balance = 30.0) : env(e)
    {
        me().accountBalance = balance;
        me().isPremium = false;
        me().premiumExpiresAt = {};
        me().starsBalance = 0;
        signIn(QStringLiteral("alice"));
        window = std::make_unique<QWidget>();
        window->resize(1000, 700);
        // The window is its parent and deletes it. It is made before show() so that it becomes
        // visible along with the window; a child added later would need its own show(). No layout
        // manages it, hence the size by hand.
        page = new QWidget(window.get());
        page->resize(window->size());
        window->show();
        // Keyboard focus needs an active window, and amountField() checks hasFocus(). A platform
        // that does not activate it gives a warning only, since the other tests can run without
        // it.
        window->activateWindow();
        if (!QTest::qWaitForWindowActive(window.get()))
            qWarning("the test window did not become active");
    }
    // A reference to the server's own record, looked up again on each call. A change made here
    // does not reach the signed-in client until it asks the server, as with refreshMe(). The
    // lookup result is dereferenced directly, so the login has to exist.
    DevUser &me() { return env.server().users[*env.server().userIdByLogin(QStringLiteral("alice"))]; }
    DevHttpServer &http() { return env.server().http(); }
    // Opens the sheet and returns once it has settled, so tests can read the state at once. Set
    // page handlers and catalogue faults before calling this: the handlers are passed on and the
    // catalogue is requested in here. A failed QVERIFY returns only from this function, not from
    // the test.
    void open(PremiumWalletPanel panel)
    {
        PremiumWalletSheet::open(page, std::make_unique<PremiumWalletProvider>(&auth, pages), testMediaCache(), panel);
        sheet = PremiumWalletSheet::current(page);
        QVERIFY(sheet);
        // The end of loading means success or failure; failedLoadAndRetry() goes through this same
        // wait and then finds an error in the state.
        QTRY_VERIFY_WITH_TIMEOUT(!sheet->state().loading, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!auth.busy(), 5000);
    }
    // Looks the button up by object name each time, so no pointer is kept across a panel change.
    // Null when the name is not there, and the sheet has to be open.
    QPushButton *button(const char *name) { return sheet->findChild<QPushButton *>(QString::fromLatin1(name)); }
};

// Qt Test runs the private slots in order and feeds each test the rows of its _data function. One
// server and one secure store serve them all, with init() run before every test and every row, so
// a test compares server counters with a value taken beforehand and not with a fixed number.
class WalletTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The browser engine stays out of this process: its plugin is "missing"
        // (and as root that is what the pages get to say, not the sandbox).
        if (geteuid() == 0)
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        // The in-memory store is put in place before any fixture signs in, so sessions do not go
        // to the computer's real secret storage.
        SecureStore::setInstance(&m_store);
        m_env.server().seedDemo();
    }
    // Takes back the pointer to m_store before this object, and the store in it, is destroyed.
    void cleanupTestCase() { SecureStore::setInstance(nullptr); }
    void init() { freshStart(m_env, m_store); }

    // The rows fit one rule: width 480 and 88% of the window's height, held between 480 and 760,
    // with neither side above the window less 56. So 700 gives 616; 1000 gives 880, cut to 760;
    // 500 gives 440, raised to 480 and then cut to 444; a width of 400 leaves 344.
    void cardSize_data()
    {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QSize>("card");
        QTest::newRow("main layout") << QSize(1000, 700) << QSize(480, 616);
        QTest::newRow("tall") << QSize(1280, 1000) << QSize(480, 760);
        QTest::newRow("short: clamped to 480") << QSize(1000, 500) << QSize(480, 444);
        QTest::newRow("narrow") << QSize(400, 700) << QSize(344, 616);
    }
    void cardSize()
    {
        QFETCH(QSize, window);
        QFETCH(QSize, card);
        QCOMPARE(PremiumWalletSheet::cardSize(window), card);
    }

    // An address counts only if scheme, host, port and the start of the path match the origin;
    // what follows decides between success and cancel. The kind travels as an int because a test
    // column needs a type known to the meta-type system, and ints print readably on failure.
    void checkoutAddress_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<int>("kind");
        const int other = int(CheckoutAddress::Kind::other);
        const int success = int(CheckoutAddress::Kind::success);
        const int cancel = int(CheckoutAddress::Kind::cancel);
        const QString o = "https://pay.yurntesk.test";
        QTest::newRow("success") << "https://pay.yurntesk.test/billing/success?intent=4" << o << success;
        QTest::newRow("success below") << "https://pay.yurntesk.test/billing/success/done" << o << success;
        QTest::newRow("other host") << "https://evil.test/billing/success" << o << other;
        // The expected origin is a plain text prefix of this address, as it is in the next row,
        // where it stands before the @ as user info. Comparing strings would accept both;
        // comparing parsed hosts does not.
        QTest::newRow("look-alike host") << "https://pay.yurntesk.test.evil.test/billing/success" << o << other;
        QTest::newRow("user info") << "https://pay.yurntesk.test@evil.test/billing/success" << o << other;
        QTest::newRow("other scheme") << "http://pay.yurntesk.test/billing/success" << o << other;
        QTest::newRow("other port") << "https://pay.yurntesk.test:8443/billing/success" << o << other;
        // The query is not part of the path, so a success path carried as a parameter does not
        // count.
        QTest::newRow("in a query") << "https://pay.yurntesk.test/x?next=/billing/success" << o << other;
        QTest::newRow("in a foreign query")
            << "https://evil.test/?u=https://pay.yurntesk.test/billing/success" << o << other;
        QTest::newRow("inside a path") << "https://pay.yurntesk.test/evil/billing/success" << o << other;
        // The match ends at a segment border: "success" and "success/done" count, "successful"
        // does not.
        QTest::newRow("longer word") << "https://pay.yurntesk.test/billing/successful" << o << other;
        // Dot segments are resolved before the comparison: /billing/x/../success becomes
        // /billing/success.
        QTest::newRow("dot segments") << "https://pay.yurntesk.test/billing/x/../success" << o << success;
        // For a crypto address the path alone is not enough: the paid parameter must be exactly
        // "1" or "true". Other words and other letter case, as in the rows below, leave it as an
        // ordinary address.
        QTest::newRow("crypto paid 1") << "https://pay.yurntesk.test/billing/crypto/ab?paid=1" << o << success;
        QTest::newRow("crypto paid true") << "https://pay.yurntesk.test/billing/crypto/ab?paid=true" << o << success;
        QTest::newRow("crypto paid yes") << "https://pay.yurntesk.test/billing/crypto/ab?paid=yes" << o << other;
        QTest::newRow("crypto paid TRUE") << "https://pay.yurntesk.test/billing/crypto/ab?paid=TRUE" << o << other;
        QTest::newRow("cancel") << "https://pay.yurntesk.test/billing/cancel?intent=4" << o << cancel;
        QTest::newRow("cancel elsewhere") << "https://evil.test/billing/cancel" << o << other;
        // An origin may have a path of its own. /svc is then part of what has to match, so the
        // same address without it is not the service's, as the next row shows.
        QTest::newRow("origin with a path") << "https://host.test/svc/billing/success"
                                            << "https://host.test/svc" << success;
        QTest::newRow("origin path missing") << "https://host.test/billing/success"
                                             << "https://host.test/svc" << other;
        QTest::newRow("devserver") << "http://127.0.0.1:18280/billing/success"
                                   << "http://127.0.0.1:18280" << success;
        // A port above 65535 makes QUrl invalid, and an invalid address is neither success nor
        // cancel.
        QTest::newRow("not a URI") << "https://pay.yurntesk.test:99999/billing/success" << o << other;
    }
    void checkoutAddress()
    {
        QFETCH(QString, url);
        QFETCH(QString, origin);
        QFETCH(int, kind);
        QCOMPARE(int(CheckoutAddress::classify(QUrl(url), QUrl(origin))), kind);
    }

    // Https is allowed with any host but not without one. Plain http is allowed for the loopback
    // address, which the devserver uses, and refused elsewhere. Other schemes are refused whatever
    // follows them.
    void loadableAddresses_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("https") << "https://checkout.stripe.test/c/pay" << true;
        QTest::newRow("https without host") << "https:///pay" << false;
        QTest::newRow("http elsewhere") << "http://checkout.test/pay" << false;
        QTest::newRow("http loopback") << "http://127.0.0.1:8765/billing/checkout/x" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("custom scheme") << "yurntesk://pay" << false;
    }
    void loadableAddresses()
    {
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        QCOMPARE(CheckoutAddress::mayLoad(QUrl(url)), allowed);
    }

    // The checks of "Continue", in order, on the state alone.
    void addFundChecks_data()
    {
        // The card and crypto columns are the catalogue's gateway switches. An empty coin means
        // that none was chosen, and an empty refusal means that the checks pass.
        QTest::addColumn<bool>("card");
        QTest::addColumn<bool>("crypto");
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("coin");
        QTest::addColumn<double>("amount");
        QTest::addColumn<QString>("refusal");
        const double nan = std::nan("");
        QTest::newRow("card off") << false << true << "crypnio"
                                  << "card"
                                  << "" << 10.0 << "Card payments are not available yet.";
        QTest::newRow("crypto off") << true << false << "crypnio"
                                    << "crypto"
                                    << "BTC" << 10.0 << "Crypto payments are not available yet.";
        QTest::newRow("no coin") << true << true << "crypnio"
                                 << "crypto"
                                 << "" << 10.0 << "Please select a crypto coin / network.";
        // Coin and amount are both wrong here; the coin's message wins because it is checked
        // first.
        QTest::newRow("coin before amount") << true << true << "crypnio"
                                            << "crypto"
                                            << "" << 0.0 << "Please select a crypto coin / network.";
        // A coin is demanded only with the provider used in the other rows. With this one the same
        // empty choice goes through.
        QTest::newRow("other provider needs no coin") << true << true << "none"
                                                      << "crypto"
                                                      << "" << 10.0 << "";
        QTest::newRow("0.99") << true << true << "crypnio"
                              << "card"
                              << "" << 0.99 << "Enter an amount of at least $1.";
        QTest::newRow("exactly 1") << true << true << "crypnio"
                                   << "card"
                                   << "" << 1.0 << "";
        // Every comparison with NaN is false, so a check written as "amount below 1" would let it
        // pass. It has to be refused on its own account.
        QTest::newRow("NaN") << true << true << "crypnio"
                             << "card"
                             << "" << nan << "Enter an amount of at least $1.";
        // Infinity is above the minimum and is still refused: the amount has to be finite.
        QTest::newRow("Infinity") << true << true << "crypnio"
                                  << "card"
                                  << "" << double(INFINITY) << "Enter an amount of at least $1.";
        QTest::newRow("crypto ok") << true << true << "crypnio"
                                   << "crypto"
                                   << "BTC" << 5.0 << "";
    }
    void addFundChecks()
    {
        QFETCH(bool, card);
        QFETCH(bool, crypto);
        QFETCH(QString, provider);
        QFETCH(QString, method);
        QFETCH(QString, coin);
        QFETCH(double, amount);
        QFETCH(QString, refusal);
        PremiumWalletState s;
        QVERIFY(!s.checkAddFund().started); // nothing before a catalogue
        BillingCatalog c;
        c.gateways.card = card;
        c.gateways.crypto = crypto;
        c.gateways.cryptoProvider = provider;
        // Apply the catalogue before setting method and coin. applyCatalog() moves the method to
        // one that is offered and drops a coin that is not listed, so in the other order the "card
        // off" row would no longer be asking for a card payment.
        s.applyCatalog(c);
        s.payMethod = method;
        // Leaves the coin unset instead of setting it to an empty string, which is the state of a
        // user who has not picked one.
        if (!coin.isEmpty())
            s.selectedCoin = coin;
        s.fundAmount = amount;
        const auto check = s.checkAddFund();
        // The result has two parts: started says that the checks ran at all, and refusal is the
        // message if one of them failed. Both have to be looked at, since a missing refusal alone
        // does not mean "go ahead".
        QVERIFY(check.started);
        QCOMPARE(check.refusal.value_or(QString()), refusal);
        // The coin is sent with crypto payments only; for a card it stays unset.
        QCOMPARE(s.coinToSend().value_or(QString()), method == "crypto" ? coin : QString());
    }

    // Runs on the state alone, without a sheet or a server. One catalogue is edited and applied
    // again and again, so each step starts with the selections the step before left.
    void stateRules()
    {
        // Selection survives a reload while the plan exists, else the first.
        PremiumWalletState s;
        BillingCatalog c;
        c.premiumPlans = {PremiumPlanInfo::fromJson({{"id", 1}}), PremiumPlanInfo::fromJson({{"id", 2}})};
        // Only crypto is switched on, so the card method chosen below cannot stay and gives way to
        // crypto.
        c.gateways.crypto = true;
        s.payMethod = "card";
        s.selectedCoin = "BTC";
        s.applyCatalog(c);
        QCOMPARE(s.selectedPlanId, std::optional<qint64>(1));
        QCOMPARE(s.payMethod, QStringLiteral("crypto"));
        // The catalogue lists no coins and no packs, so the chosen coin is dropped and no pack is
        // preselected.
        QVERIFY(!s.selectedCoin);
        QVERIFY(!s.selectedPackId);
        // Plan 2 is still listed at the next apply and stays chosen. Once it is removed, the
        // choice falls back to the first plan, 1.
        s.selectedPlanId = 2;
        s.applyCatalog(c);
        QCOMPARE(s.selectedPlanId, std::optional<qint64>(2));
        c.premiumPlans.removeLast();
        s.applyCatalog(c);
        QCOMPARE(s.selectedPlanId, std::optional<qint64>(1));

        // The balance check refuses only a price above the balance.
        QVERIFY(!PremiumWalletState::checkBalance(9.99, 9.99));
        // The price comes first and the balance second: 10.00 against 9.99 gives the message,
        // while equal values give none.
        QCOMPARE(PremiumWalletState::checkBalance(10.0, 9.99).value_or(QString()),
                 QString::fromLatin1(PremiumWalletState::kInsufficient));

        // Shown values: the user's when signed in, else the catalogue's.
        c.accountBalance = 99;
        c.isPremium = true;
        s.applyCatalog(c);
        // No user means signed out, so the catalogue's 99 and its premium flag are shown.
        QCOMPARE(s.shown(std::nullopt).balance, 99.0);
        QVERIFY(s.shown(std::nullopt).premium);
        const User u = User::fromJson(QJsonObject{{"id", 1}, {"account_balance", 3.5}});
        // With a user the catalogue's values are ignored altogether: 3.5 is shown and not 99, and
        // premium is false because this user's JSON does not claim it.
        QCOMPARE(s.shown(u).balance, 3.5);
        QVERIFY(!s.shown(u).premium);

        // Given in local time and at noon, so the expected day does not depend on the computer's
        // time zone.
        QCOMPARE(PremiumWalletState::fmtExpire(QDateTime(QDate(2026, 3, 7), QTime(12, 0), Qt::LocalTime)),
                 QStringLiteral("Mar 7, 2026"));
        QCOMPARE(PremiumWalletState::fmtExpire(std::nullopt), QString());
        // Text that is no number reads as 0 and not as an error; the minimum of $1 then refuses it
        // at "Continue".
        QCOMPARE(PremiumWalletState::readAmount("abc"), 0.0);
        QCOMPARE(PremiumWalletState::readAmount(" 12.5 "), 12.5);
        // A preset counts as chosen within a small tolerance, which lies between the 0.004
        // accepted here and the full cent refused in the next line.
        QVERIFY(PremiumWalletState::presetSelected(20, 20.004));
        QVERIFY(!PremiumWalletState::presetSelected(20, 20.01));
    }

    // Alice buys premium with her balance: the service moves the money once,
    // the result names the expiry, and the sheet returns to the menu.
    void buyPremium()
    {
        WalletFixture f(m_env, 30.0);
        f.open(PremiumWalletPanel::premium);
        // The Back button is looked for by the end of its text, so anything in front of the word
        // does not matter, and it has to be visible in the open panel.
        bool back = false;
        for (QPushButton *b : f.sheet->findChildren<QPushButton *>())
            back = back || (b->text().endsWith("Back") && b->isVisibleTo(f.sheet));
        QVERIFY(back);
        QCOMPARE(f.sheet->state().selectedPlanId, std::optional<qint64>(1));
        QPushButton *buy = f.button("buyPlan");
        QCOMPARE(buy->text(), QStringLiteral("Buy 1 month for $9.99"));
        buy->click();
        // The result is searched for from the window and not from the sheet, and only after a
        // wait, since the purchase is a request to the server.
        QTRY_VERIFY_WITH_TIMEOUT(f.window->findChild<QWidget *>("walletResult"), 5000);
        QWidget *result = f.window->findChild<QWidget *>("walletResult");
        const QStringList texts = labelTexts(result);
        QVERIFY2(texts.contains("Premium activated"), qPrintable(texts.join('|')));
        // The expiry is one part of a longer label, so it is searched for in the joined text;
        // contains() on the list would need the whole label.
        QVERIFY2(texts.join('|').contains("\n\nExpires: "), qPrintable(texts.join('|')));
        // 30.00 - 9.99 on the server's own record, which shows that the price was taken once.
        // QCOMPARE allows for rounding when it compares doubles.
        QCOMPARE(f.me().accountBalance, 20.01);
        // The purchase is not over while its result is on screen: the sheet stays busy until the
        // result is closed, and only then goes back to the menu.
        QVERIFY(f.sheet->state().busy);
        QVERIFY(!f.sheet->findChild<QToolButton *>()->isEnabled()); // Close, while busy
        result->findChild<QPushButton *>()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!f.sheet->state().busy, 5000);
        QCOMPARE(f.sheet->state().panel, PremiumWalletPanel::menu);
        QTRY_VERIFY(labelTexts(f.sheet).contains("Balance $20.01"));
    }

    // One cent short shows the refusal and sends nothing; the exact price goes
    // to the service.
    void balanceCheck()
    {
        WalletFixture f(m_env, 0.98);
        f.open(PremiumWalletPanel::stars);
        QCOMPARE(f.button("buyPack")->text(), QStringLiteral("Buy with balance · $0.99"));
        f.button("buyPack")->click();
        // Checked without waiting, because this refusal comes from the client's own balance check
        // during the click.
        QCOMPARE(snackText(f.sheet), QString::fromLatin1(PremiumWalletState::kInsufficient));
        QCOMPARE(f.http().requestsTo("POST", "/api/billing/buy-with-balance").size(), 0);

        f.me().accountBalance = 0.99;
        // The new balance is only on the server so far. Without this refresh the client would
        // still compare with 0.98 and refuse again.
        await(f.auth.refreshMe());
        f.button("buyPack")->click();
        QTRY_VERIFY_WITH_TIMEOUT(f.window->findChild<QWidget *>("walletResult"), 5000);
        // The fixture starts with 0 Stars, so 50 is what this one pack brought.
        QCOMPARE(f.me().starsBalance, qint64(50));
        QVERIFY(labelTexts(f.window->findChild<QWidget *>("walletResult")).contains("Purchase successful"));
    }

    // A refusal of the service shows its message and leaves the panel.
    void refusedPurchase()
    {
        WalletFixture f(m_env, 30.0);
        f.open(PremiumWalletPanel::premium);
        // Set after open() and for one request only, so the catalogue loads normally and just this
        // purchase is refused. The price is within the balance, so the client's own check lets it
        // through to the server.
        f.http().setFault("POST", "/api/billing/buy-with-balance",
                          DevFault::withStatus(422, R"({"message":"Premium is paused."})").once());
        f.button("buyPlan")->click();
        QTRY_COMPARE_WITH_TIMEOUT(snackText(f.sheet), QStringLiteral("Premium is paused."), 5000);
        // Waited for separately, because the message can be on screen before the purchase has
        // wound up. Only then is the button expected to be enabled for another try.
        QTRY_VERIFY(!f.sheet->state().busy);
        QCOMPARE(f.sheet->state().panel, PremiumWalletPanel::premium);
        QVERIFY(f.button("buyPlan")->isEnabled());
    }

    // A click outside closes the sheet even while a purchase runs; the
    // purchase completes on the service and nothing more is shown.
    void closedWhileBuying()
    {
        WalletFixture f(m_env, 30.0);
        f.open(PremiumWalletPanel::premium);
        // Taken before the click so that the test looks at the increase by one and not at a total.
        const int purchases = f.env.server().billing.purchases;
        f.button("buyPlan")->click();
        // The sheet is larger than its card, and this corner lies beside the card. The click
        // follows the start of the purchase directly, so the sheet is asked to close in the middle
        // of it.
        QTest::mouseClick(f.sheet, Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_VERIFY_WITH_TIMEOUT(!f.sheet, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(f.env.server().billing.purchases, purchases + 1, 5000);
        // The purchase's reply was sent before this round trip began.
        const double before = f.auth.user()->accountBalance();
        // Asks the service directly and not through auth.refreshMe(), which would put a fresh user
        // into auth and defeat the comparison below.
        await(f.authService.me(testRequests()));
        QVERIFY(!f.window->findChild<QWidget *>("walletResult"));
        QCOMPARE(f.auth.user()->accountBalance(), before); // the reply's user was not taken
    }

    // The first catalogue request fails and the fault is then used up, so the retry gets the real
    // answer. The message in the reply's body becomes the error in the state.
    void failedLoadAndRetry()
    {
        WalletFixture f(m_env);
        f.http().setFault("GET", "/api/billing/catalog",
                          DevFault::withStatus(500, R"({"message":"Billing is down"})").once());
        f.open(PremiumWalletPanel::menu);
        QCOMPARE(f.sheet->state().error.value_or(QString()), QStringLiteral("Billing is down"));
        QPushButton *retry = nullptr;
        for (QPushButton *b : f.sheet->findChildren<QPushButton *>())
            if (b->text() == "Retry")
                retry = b;
        QVERIFY(retry);
        retry->click();
        // Both have to clear: loading alone would also be false after a second failure.
        QTRY_VERIFY_WITH_TIMEOUT(!f.sheet->state().loading && !f.sheet->state().error, 5000);
        QVERIFY(labelTexts(f.sheet).contains("Card (Stripe) & Crypto (Crypnio)"));
        // Menu rows lead to the panels, Back leads home.
        clickTile(f.sheet->findChild<QWidget *>("rowStars"));
        QCOMPARE(f.sheet->state().panel, PremiumWalletPanel::stars);
        QVERIFY(labelTexts(f.sheet).contains("My Stars  ·  0"));
    }

    // The amount field, the chips and the button label.
    void amountField()
    {
        WalletFixture f(m_env);
        f.open(PremiumWalletPanel::addFund);
        QLineEdit *field = f.sheet->amountField();
        QVERIFY(field->isVisibleTo(f.sheet));
        field->setFocus();
        // Selecting everything makes the typed keys replace the amount that is there instead of
        // adding to it.
        field->selectAll();
        QTest::keyClicks(field, "20.004");
        // The chip follows the typed amount by tolerance, but the field keeps "20.004" and the
        // focus: updating the panel must not rewrite or replace the field while someone types. The
        // button rounds to cents and shows $20.00.
        QVERIFY(f.sheet->findChild<QPushButton *>("preset20")->isChecked());
        QVERIFY(field->hasFocus());
        QCOMPARE(field->text(), QStringLiteral("20.004"));
        QCOMPARE(f.button("continueAddFund")->text(), QStringLiteral("Continue · $20.00"));
        field->selectAll();
        QTest::keyClicks(field, "abc");
        QCOMPARE(f.button("continueAddFund")->text(), QStringLiteral("Continue · $0.00"));
        // "abc" has been read as 0, so the click ends in the refusal and sends nothing, which the
        // request count at the end confirms.
        f.button("continueAddFund")->click();
        QCOMPARE(snackText(f.sheet), QStringLiteral("Enter an amount of at least $1."));
        f.sheet->findChild<QPushButton *>("preset50")->click();
        // The field is asked for again through the sheet, so the check does not depend on the old
        // pointer still being the field in use.
        QCOMPARE(f.sheet->amountField()->text(), QStringLiteral("50"));
        QCOMPARE(f.button("continueAddFund")->text(), QStringLiteral("Continue · $50.00"));
        QCOMPARE(f.http().requestsTo("POST", "/api/billing/add-fund").size(), 0);
    }

    // Choosing crypto shows the coins with none chosen; a chosen coin goes to
    // the service and the crypto page opens with the checkout; its result
    // is reported over the page under the wallet.
    void cryptoCheckoutStart()
    {
        WalletFixture f(m_env);
        std::optional<AddFundCheckout> opened;
        // Stands in for the crypto page: it keeps the checkout and answers true, which means paid.
        // The task runs to its end without suspending, so its captures are used while the lambda
        // and the test's locals exist.
        f.pages.crypto = [&opened](AddFundCheckout c) -> QCoro::Task<std::optional<bool>> {
            opened = c;
            co_return true;
        };
        f.open(PremiumWalletPanel::addFund);
        clickTile(f.sheet->findChild<QWidget *>("method_crypto"));
        QCOMPARE(f.sheet->state().payMethod, QStringLiteral("crypto"));
        QVERIFY(labelTexts(f.sheet).contains("CHOOSE COIN / NETWORK"));
        f.button("continueAddFund")->click();
        QCOMPARE(snackText(f.sheet), QStringLiteral("Please select a crypto coin / network."));
        // The coin tiles belong to the crypto method, so the method has to be clicked first.
        // Without a coin the click on Continue above went no further than the message.
        clickTile(tileWith(f.sheet, "coinId", QStringLiteral("BTC")));
        f.sheet->findChild<QPushButton *>("preset20")->click();
        f.button("continueAddFund")->click();
        // The sheet closes as the payment page takes over, which is why the result's message is
        // looked for on the page below it.
        QTRY_VERIFY_WITH_TIMEOUT(!f.sheet, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(snackText(f.page), QStringLiteral("Payment received. Balance updated."), 5000);
        QVERIFY(opened);
        QCOMPARE(opened->symbol, std::optional<QString>("BTC"));
        const QJsonObject body =
            QJsonDocument::fromJson(f.http().requestsTo("POST", "/api/billing/add-fund").constLast().body).object();
        // Compares the whole object, so a field too many fails as well as a wrong one. The 20
        // comes from the preset and the coin from the tile.
        QCOMPARE(body, (QJsonObject{{"amount", 20}, {"payment_method", "crypto"}, {"coin", "BTC"}}));
    }

    // A card checkout opens the card page with its address, intent and time;
    // a closed page reports that the balance follows later.
    void cardCheckoutStart()
    {
        WalletFixture f(m_env);
        QString url;
        std::optional<qint64> intent;
        qint64 expiresIn = 0;
        // The title is checked through the answer: false, meaning closed without payment, is
        // returned only for the expected title. That answer leads to the "Checkout closed" message
        // awaited below.
        f.pages.card = [&](QString title, QString u, std::optional<qint64> id,
                           qint64 e) -> QCoro::Task<std::optional<bool>> {
            url = u;
            intent = id;
            expiresIn = e;
            co_return title == QStringLiteral("Card payment") ? std::optional<bool>(false) : std::nullopt;
        };
        f.open(PremiumWalletPanel::addFund);
        // No method is clicked and no amount is typed: card and an accepted amount are what the
        // panel starts with.
        f.button("continueAddFund")->click();
        QTRY_COMPARE_WITH_TIMEOUT(snackText(f.page),
                                  QStringLiteral("Checkout closed. Balance updates when payment confirms."), 5000);
        QVERIFY(url.startsWith(f.env.server().origin() + "/billing/checkout/"));
        QVERIFY(intent);
        // In seconds, so 30 minutes.
        QCOMPARE(expiresIn, qint64(1800));
        // Nothing of the browser engine was loaded for any of this.
        QVERIFY(!InAppBrowser::engineLoaded());
        // Asks the system as well, independently of what InAppBrowser reports about itself.
        QVERIFY(!mapsWebEngine());
    }

    // Closing the wallet while the checkout request runs opens nothing.
    void closedWhileStarting()
    {
        WalletFixture f(m_env);
        bool opened = false;
        f.pages.card = [&](QString, QString, std::optional<qint64>, qint64) -> QCoro::Task<std::optional<bool>> {
            opened = true;
            co_return true;
        };
        f.open(PremiumWalletPanel::addFund);
        // The number of intents shows below that the request did reach the server although the
        // sheet was dismissed, so the silence afterwards is not merely a request that never left.
        const qsizetype intents = f.env.server().billing.intents.size();
        f.button("continueAddFund")->click();
        // Disabled during the request, so a second click cannot start another checkout.
        QVERIFY(!f.button("continueAddFund")->isEnabled());
        f.sheet->dismiss();
        QTRY_COMPARE_WITH_TIMEOUT(f.env.server().billing.intents.size(), intents + 1, 5000);
        // The checkout's reply was sent before this round trip began.
        await(f.auth.refreshMe());
        // Runs whatever the late reply may have queued before the test claims that nothing opened.
        QCoreApplication::processEvents();
        QVERIFY(!opened);
        QCOMPARE(snackText(f.page), QString());
    }

    void qrData_data()
    {
        // The rows follow one order: a usable payload, trimmed, is drawn as it is; otherwise BTC
        // and ETH with an amount become a payment URI; otherwise the bare address is drawn; and
        // with nothing usable the result is empty.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("qr");
        QTest::addColumn<QString>("label"); // [text]: text isolated
        // The address is trimmed and the symbol is matched without regard to case, while the label
        // keeps the symbol as it was sent.
        QTest::newRow("btc lower case") << QByteArray(R"({"address":" bc1q ","crypto_amount":"0.5","symbol":"btc"})")
                                        << "bitcoin:bc1q?amount=0.5"
                                        << "[0.5] [btc]";
        QTest::newRow("eth") << QByteArray(R"({"address":"0xab","crypto_amount":"2","symbol":"ETH"})")
                             << "ethereum:0xab?amount=2"
                             << "[2] [ETH]";
        QTest::newRow("usdt: plain address")
            << QByteArray(R"({"address":"T9","crypto_amount":"5","symbol":"USDT"})") << "T9"
            << "[5] [USDT]";
        // Without an amount there is no URI, not even for BTC; the plain address is drawn.
        QTest::newRow("btc without amount") << QByteArray(R"({"address":"bc1q","symbol":"BTC"})") << "bc1q"
                                            << "[BTC]";
        QTest::newRow("payload wins") << QByteArray(R"({"address":"bc1q","qr_payload":" pay:x ","symbol":"BTC"})")
                                      << "pay:x"
                                      << "[BTC]";
        // A missing symbol gives the word CRYPTO, which is the page's own text and so stands
        // without the isolation put around values from the service.
        QTest::newRow("payload without address") << QByteArray(R"({"qr_payload":"pay:x"})") << "pay:x"
                                                 << "CRYPTO";
        QTest::newRow("nothing") << QByteArray(R"({"crypto_amount":"1"})") << ""
                                 << "[1] CRYPTO";
        // A payload a scanner would open as a script, page or file: the
        // address is drawn instead.
        QTest::newRow("javascript payload")
            << QByteArray("{\"address\":\"T9\",\"qr_payload\":\" JavaScript:alert(1)\",\"symbol\":\"USDT\"}") << "T9"
            << "[USDT]";
        QTest::newRow("data payload") << QByteArray(R"({"address":"T9","qr_payload":"data:text/html,x"})") << "T9"
                                      << "CRYPTO";
        QTest::newRow("file payload") << QByteArray("{\"address\":\"T9\",\"qr_payload\":\"file:///etc/passwd\"}")
                                      << "T9"
                                      << "CRYPTO";
        // After the web payload is dropped the usual rules apply as if none had been sent, so BTC
        // with an amount still becomes a URI.
        QTest::newRow("web payload, btc")
            << QByteArray("{\"address\":\"bc1q\",\"crypto_amount\":\"1\",\"symbol\":\"BTC\","
                          "\"qr_payload\":\"https://evil.test/pay\"}")
            << "bitcoin:bc1q?amount=1"
            << "[1] [BTC]";
        QTest::newRow("web payload, no address") << QByteArray("{\"qr_payload\":\"http://evil.test/\"}") << ""
                                                 << "CRYPTO";
        // Bidi controls: the address is refused (no code, nothing to copy);
        // amount and symbol lose theirs.
        QTest::newRow("bidi in the address")
            << QByteArray("{\"address\":\"TQx7\u202eKCATTA-ot-dnes\u202c9\",\"qr_payload\":\"pay:x\","
                          "\"crypto_amount\":\"1\u202e0\",\"symbol\":\"US\u2066DT\"}")
            << ""
            << "[10] [USDT]";
        // Spaces are trimmed at the ends only; one inside makes the whole address refused, not
        // repaired.
        QTest::newRow("space inside the address") << QByteArray(R"({"address":"T9 x","symbol":"USDT"})") << ""
                                                  << "[USDT]";
        // U+0669 is a digit to Unicode but not an ASCII character, so testing for "a digit" in
        // general would not be enough.
        QTest::newRow("non-ASCII digit") << QByteArray("{\"address\":\"T\u0669\"}") << ""
                                         << "CRYPTO";
    }
    void qrData()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, qr);
        QFETCH(QString, label);
        // Goes through fromJson(), so the trimming and the missing fields are tested as they come
        // from the service.
        const AddFundCheckout c = AddFundCheckout::fromJson(QJsonDocument::fromJson(json).object());
        QCOMPARE(CryptoPayScreen::qrData(c), qr);
        static const QRegularExpression marked(QStringLiteral("\\[([^\\]]*)\\]"));
        QString expected = label;
        // Replaces each [text] with its isolated form and searches again from the start until no
        // bracket is left. "[0.5] [btc]" thus turns into the isolated "0.5", a space and the
        // isolated "btc", which is how amountLabel() builds it.
        for (QRegularExpressionMatch m = marked.match(expected); m.hasMatch(); m = marked.match(expected))
            expected.replace(m.capturedStart(), m.capturedLength(), DisplayText::isolated(m.captured(1)));
        QCOMPARE(CryptoPayScreen::amountLabel(c), expected);
    }

    // A refused address: a clear error, a dash, nothing to copy; a good one
    // goes on the clipboard exactly as shown.
    void cryptoPageAddress_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("shown"); // empty: refused
        QTest::newRow("bidi override") << QStringLiteral("TQx7\u202eKCATTA-ot-dnes\u202c") << "";
        QTest::newRow("zero-width space") << QStringLiteral("TQx7\u200bKC") << "";
        QTest::newRow("plain, padded") << QStringLiteral("  TQx7KCATT9  ") << "TQx7KCATT9";
    }
    void cryptoPageAddress()
    {
        QFETCH(QString, address);
        QFETCH(QString, shown);
        WalletFixture f(m_env);
        AddFundCheckout c;
        c.address = address;
        c.symbol = QStringLiteral("USDT");
        CryptoPayScreen page(&f.auth, c);
        // A known text on the clipboard makes it visible when a refused address leaves the
        // clipboard alone.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        auto *box = page.findChild<QLabel *>(QStringLiteral("addressBox"));
        QVERIFY(box);
        // Zero-width spaces are taken out of the displayed text before comparing, so the page may
        // use them as break points. The clipboard is compared without this step, so none may get
        // into a copied address.
        QCOMPARE(box->text().remove(QChar(0x200B)), shown.isEmpty() ? QStringLiteral("—") : shown);
        QCOMPARE(page.copyButton()->isEnabled(), !shown.isEmpty());
        QCOMPARE(labelTexts(&page).contains(QString::fromUtf8(CryptoPayScreen::kBadAddress)), shown.isEmpty());
        QCOMPARE(page.findChild<QWidget *>(QStringLiteral("qrCode")) != nullptr, !shown.isEmpty());
        // Called directly and not through the button, because a disabled button would swallow the
        // click. This shows that copyAddress() itself refuses when there is no address.
        page.copyAddress();
        QCOMPARE(QGuiApplication::clipboard()->text(), shown.isEmpty() ? QStringLiteral("before") : shown);
        QCOMPARE(snackText(&page), shown.isEmpty() ? QString() : QStringLiteral("Address copied"));
    }

    void qrEncoding()
    {
        const auto small = encodeQr(QStringLiteral("bitcoin:bc1q?amount=0.5"));
        QVERIFY(small);
        // The text has 23 bytes. Version 1 holds 17 at this level and version 2 holds 32; the side
        // is 17 + 4 x version, so 25.
        QCOMPARE(small->size, 25);                                             // version 2 at level L
        QVERIFY(small->dark(0, 0) && small->dark(6, 6) && !small->dark(7, 7)); // finder pattern
        QVERIFY(!encodeQr(QString()));
        // The largest code holds 2953 bytes at level L, so 3000 cannot fit and no code comes back.
        QVERIFY(!encodeQr(QString(3000, QLatin1Char('x')))); // beyond version 40
    }

    void countdown_data()
    {
        QTest::addColumn<qint64>("msLeft");
        QTest::addColumn<QString>("text");
        // 3725 seconds are 62 x 60 + 5. Minutes go on past 59 and do not turn into hours.
        QTest::newRow("62 minutes") << qint64(3725000) << "Expires in 62:05";
        QTest::newRow("one second") << qint64(1000) << "Expires in 00:01";
        // The time left is cut to whole seconds, so 999 ms is 0 and already reads as expired.
        QTest::newRow("under a second") << qint64(999) << "Expired";
        QTest::newRow("zero") << qint64(0) << "Expired";
        QTest::newRow("past") << qint64(-5000) << "Expired";
    }
    void countdown()
    {
        QFETCH(qint64, msLeft);
        QFETCH(QString, text);
        // A fixed time handed in on each call, so the results do not depend on the clock of the
        // computer.
        const QDateTime now(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC);
        QCOMPARE(CryptoPayScreen::expiryText(now.addMSecs(msLeft), now), text);
        QCOMPARE(CryptoPayScreen::expiryText(std::nullopt, now), QString());

        AddFundCheckout both;
        both.expiresAt = now.addSecs(100);
        both.expiresIn = 5;
        // Both fields are set, to 100 and 5 seconds ahead; the absolute time wins. The relative
        // one is used only when it stands alone, and without either there is no expiry.
        QCOMPARE(CryptoPayScreen::expiryOf(both, now), both.expiresAt);
        AddFundCheckout inOnly;
        inOnly.expiresIn = 5;
        QCOMPARE(CryptoPayScreen::expiryOf(inOnly, now), std::optional<QDateTime>(now.addSecs(5)));
        QVERIFY(!CryptoPayScreen::expiryOf(AddFundCheckout(), now));
    }

    // The crypto page against the devserver: waits, then pops with true
    // once the deposit is marked paid; an expired intent stops the poll.
    void cryptoPage()
    {
        WalletFixture f(m_env);
        BillingService billing(&f.api);
        const AddFundCheckout checkout = await(billing.addFund(testRequests(), 12, "crypto", QString("USDT_TRC20")));
        Navigator nav;
        nav.setRoot(new QWidget);
        nav.resize(1000, 700);
        nav.show();
        auto *page = new CryptoPayScreen(&f.auth, checkout);
        QPointer<CryptoPayScreen> guard(page);
        // An hour each, so neither timer fires during the test. Only the page's first question and
        // the explicit calls below happen, which is what makes the count of exactly one request
        // certain.
        page->setIntervals(1h, 1h);
        // The page reads the time through this variable, so the test moves its clock by changing
        // it. Starting 1800 seconds before the expiry gives exactly 30:00.
        QDateTime now = checkout.expiresAt.value().addSecs(-1800);
        page->setClock([&now] { return now; });
        std::optional<QVariant> result;
        // The pointers are parameters and not captures on purpose: parameters are copied into the
        // coroutine, while captures would vanish with the temporary lambda as soon as push()
        // suspends. The result is filled in when the page is popped.
        [](Navigator *n, QWidget *p, std::optional<QVariant> *out) -> QCoro::Task<void> {
            *out = co_await n->push(p);
        }(&nav, page, &result);
        QCOMPARE(page->currentExpiryText(), QStringLiteral("Expires in 30:00"));
        now = now.addSecs(1799);
        // Called by hand, since the timer that would do it is an hour away. 1800 - 1799 leaves one
        // second.
        page->updateExpire();
        QCOMPARE(page->currentExpiryText(), QStringLiteral("Expires in 00:01"));
        QTRY_COMPARE_WITH_TIMEOUT(
            f.http().requestsTo("GET", "/api/billing/intents/" + QString::number(*checkout.intentId)).size(), 1, 5000);
        QCOMPARE(page->statusText(), QString::fromUtf8(CryptoPayScreen::kWaiting));
        QVERIFY(labelTexts(page).contains("≈ $12.00 USD"));
        page->copyButton()->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), checkout.address.value());
        QCOMPARE(snackText(page), QStringLiteral("Address copied"));

        QVERIFY(f.env.server().markIntentPaid(*checkout.intentId));
        // Marking the intent paid changes only the server; the page learns of it when it asks, and
        // this call replaces the next poll.
        await(page->checkPaid());
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 5000);
        QCOMPARE(*result, QVariant(true));
        // 30 from the fixture plus the 12 paid: the client's user has been brought up to date too,
        // not just the server's record.
        QCOMPARE(f.auth.user()->accountBalance(), 42.0);

        // Not tracked any more: the status says so and polling stops.
        const AddFundCheckout late = await(billing.addFund(testRequests(), 5, "crypto", QString("BTC")));
        // Set to one second ago by the server's clock and before the page exists, so the page's
        // very first question gets the "not tracked" answer.
        f.env.server().billing.intents[*late.intentId].expiresAt = f.env.server().now().addSecs(-1);
        CryptoPayScreen expired(&f.auth, late);
        expired.setIntervals(1h, 1h);
        QTRY_COMPARE_WITH_TIMEOUT(expired.statusText(), QString::fromUtf8(CryptoPayScreen::kNotTracked), 5000);
        QVERIFY(!expired.polling());

        // Without an intent nothing is asked.
        AddFundCheckout none;
        none.address = "T1";
        // Empties the log so that the zero below covers this page alone. The expired page above
        // still exists but no longer polls.
        f.http().clearRequests();
        CryptoPayScreen quiet(&f.auth, none);
        await(quiet.checkPaid());
        QVERIFY(!quiet.polling());
        QCOMPARE(f.http().requests().size(), 0);
        QCOMPARE(quiet.statusText(), QString::fromUtf8(CryptoPayScreen::kWaiting));
    }

    // Without an address nor a payload: the message in place of the code,
    // a dash and no copying.
    void cryptoPageWithoutAddress()
    {
        WalletFixture f(m_env);
        // With an empty checkout there is no expiry either, so the countdown stays blank and does
        // not say "Expired".
        CryptoPayScreen page(&f.auth, AddFundCheckout());
        QVERIFY(labelTexts(&page).contains("Deposit address missing. Try again."));
        QVERIFY(labelTexts(&page).contains("—"));
        QVERIFY(!page.copyButton()->isEnabled());
        QCOMPARE(page.currentExpiryText(), QString());
    }

    // A page's alerts: one at a time with a few waiting; a loop of them is
    // cut off after a few, and what is on screen stays until closed.
    void pageAlertGate()
    {
        PageDialogGate spaced;
        for (int i = 0; i < 10; ++i) {
            // offer() answers whether an alert is taken and next() whether another waits after the
            // current one is closed. Spaced by kBurstMs and closed one by one, even ten alerts do
            // not count as a burst.
            QVERIFY(spaced.offer(i * PageDialogGate::kBurstMs));
            QVERIFY(!spaced.next());
        }
        QVERIFY(!spaced.suppressed());

        PageDialogGate loop;
        for (int i = 0; i < PageDialogGate::kBurst; ++i)
            QVERIFY(loop.offer(10 + i));
        // The alert on screen counts as pending along with those waiting. One more within the
        // burst then drops the waiting ones and leaves only that one, hence 1 below.
        QCOMPARE(loop.pending(), PageDialogGate::kBurst);
        QVERIFY(!loop.offer(20));
        QVERIFY(loop.suppressed());
        QCOMPARE(loop.pending(), 1);
        QVERIFY(!loop.next());
        // The cut-off is lasting: a long pause does not bring the alerts back.
        QVERIFY(!loop.offer(100000));

        // The in-page box: the first text, the next after OK, then none.
        InAppBrowser browser(QUrl(QStringLiteral("https://pay.test/")), {}, {});
        browser.resize(320, 480);
        browser.show();
        for (int i = 0; i < 50; ++i)
            browser.onPageAlert(QStringLiteral("alert %1").arg(i) + (i == 0 ? QString(5000, u'x') : QString()));
        QVERIFY(browser.dialogGate().suppressed());
        QVERIFY(browser.shownAlert());
        QVERIFY(browser.shownAlert()->startsWith(QStringLiteral("alert 0")));
        // The first alert is made over 5000 characters long to reach the limit; the text shown is
        // cut to that limit plus one character.
        QCOMPARE(browser.shownAlert()->size(), InAppBrowser::kMaxAlertChars + 1);
        auto *box = browser.findChild<QWidget *>(QStringLiteral("pageAlert"));
        QVERIFY(box && box->isVisible());
        // The box lies within the browser's own area and is no window of its own, so a page cannot
        // put anything over the rest of the program.
        QVERIFY(browser.rect().contains(box->geometry()));
        QVERIFY(!box->isWindow());
        QTest::mouseClick(browser.findChild<QPushButton *>(QStringLiteral("pageAlertOk")), Qt::LeftButton);
        // The loop has been cut off, so closing the first alert brings up none of the other 49.
        QVERIFY(!browser.shownAlert());
        QVERIFY(!box->isVisible());
        browser.onPageAlert(QStringLiteral("later"));
        QVERIFY(!browser.shownAlert());
    }

    // The card page polls within its window; a return address on the
    // service's own host counts once the service says the intent is paid.
    void cardPageRules()
    {
        // The time given by the service is held between 60 and 3600 seconds: 30 is raised, 7200 is
        // cut and 600 stays.
        QCOMPARE(BillingCheckoutScreen::pollWindowSeconds(30), qint64(60));
        QCOMPARE(BillingCheckoutScreen::pollWindowSeconds(7200), qint64(3600));
        QCOMPARE(BillingCheckoutScreen::pollWindowSeconds(600), qint64(600));

        WalletFixture f(m_env);
        BillingService billing(&f.api);
        const AddFundCheckout checkout = await(billing.addFund(testRequests(), 10, "card"));
        const QString origin = f.env.server().origin();
        BillingCheckoutScreen page(&f.auth, "Card payment", checkout.url, checkout.intentId, 1800);
        // Set before any event loop runs for the page, so the real engine does not get loaded.
        // Addresses are handed to onUrl() by the test instead.
        page.browser()->setEnginePlugins(noBrowserEngine());
        // Keeps the poll out of the way: what happens below comes from the addresses alone.
        page.setPollInterval(1h);
        QSignalSpy done(&page, &BillingCheckoutScreen::done);
        // Another site at the same path, and the path in a query: nothing.
        await(page.onUrl(QUrl("https://evil.test/billing/success")));
        await(page.onUrl(QUrl(origin + "/x?next=/billing/success")));
        // The service's own success page, intent not paid: nothing.
        await(page.onUrl(QUrl(origin + "/billing/success?intent=1")));
        QVERIFY(!page.finished());
        QCOMPARE(done.size(), 0);
        f.env.server().markIntentPaid(*checkout.intentId);
        // The same address as before, and now it ends the page. The address only prompts the
        // question; the server's answer about the intent decides.
        await(page.onUrl(QUrl(origin + "/billing/success?intent=1")));
        QVERIFY(page.finished());
        QCOMPARE(done.size(), 1);
        QCOMPARE(done.first().first().toBool(), true);
        // A later cancel changes nothing.
        await(page.onUrl(QUrl(origin + "/billing/cancel")));
        QCOMPARE(done.size(), 1);

        // A cancelled checkout: its cancel address ends it unpaid.
        const AddFundCheckout second = await(billing.addFund(testRequests(), 10, "card"));
        BillingCheckoutScreen other(&f.auth, "Card payment", second.url, second.intentId, 1800);
        other.browser()->setEnginePlugins(noBrowserEngine());
        other.setPollInterval(1h);
        QSignalSpy otherDone(&other, &BillingCheckoutScreen::done);
        await(other.onUrl(QUrl(origin + "/billing/success")));
        QCOMPARE(otherDone.size(), 0);
        // Unlike the success address, cancelling ends the page with false although the intent is
        // still open.
        await(other.onUrl(QUrl(origin + "/billing/cancel?intent=2")));
        QCOMPARE(otherDone.size(), 1);
        QCOMPARE(otherDone.first().first().toBool(), false);
    }

    // The poll: the first ask one interval after the start, paid ends the
    // page, "tracking" false ends the poll, none without an intent.
    void cardPagePolling()
    {
        WalletFixture f(m_env);
        BillingService billing(&f.api);
        const AddFundCheckout checkout = await(billing.addFund(testRequests(), 10, "card"));
        const QString path = "/api/billing/intents/" + QString::number(*checkout.intentId);
        f.http().clearRequests();
        {
            // The block ends the page's life, and its poll with it, before the next part counts
            // requests.
            BillingCheckoutScreen page(&f.auth, "Card payment", checkout.url, checkout.intentId, 1800);
            page.browser()->setEnginePlugins(noBrowserEngine());
            page.setPollInterval(20ms);
            QSignalSpy done(&page, &BillingCheckoutScreen::done);
            // Two requests show that the poll repeats after an unpaid answer instead of stopping
            // at the first.
            QTRY_VERIFY_WITH_TIMEOUT(f.http().requestsTo("GET", path).size() >= 2, 5000);
            f.env.server().markIntentPaid(*checkout.intentId);
            QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 5000);
            QCOMPARE(done.first().first().toBool(), true);
        }
        const AddFundCheckout late = await(billing.addFund(testRequests(), 10, "card"));
        f.env.server().billing.intents[*late.intentId].expiresAt = f.env.server().now().addSecs(-1);
        {
            f.http().clearRequests();
            const QString latePath = "/api/billing/intents/" + QString::number(*late.intentId);
            BillingCheckoutScreen page(&f.auth, "Card payment", late.url, late.intentId, 1800);
            page.browser()->setEnginePlugins(noBrowserEngine());
            page.setPollInterval(20ms);
            QTRY_COMPARE_WITH_TIMEOUT(f.http().requestsTo("GET", latePath).size(), 1, 5000);
            QTRY_VERIFY_WITH_TIMEOUT(!page.pollRunning(), 5000);
            // Still one after the poll has stopped: the first "not tracked" answer ended it. The
            // page itself stays open, because the end of tracking is not a result of the payment.
            QCOMPARE(f.http().requestsTo("GET", latePath).size(), 1);
            QVERIFY(!page.finished());
            // The engine is missing here: the page says which one, in place
            // of the browser.
            QTRY_VERIFY_WITH_TIMEOUT(page.browser()->ready(), 5000);
            QVERIFY(page.browser()->error().value_or(QString()).startsWith(
                QStringLiteral("In-app browser needs Qt WebEngine on this computer.\n(")));
        }
        f.http().clearRequests();
        {
            BillingCheckoutScreen page(&f.auth, "Card payment", late.url, std::nullopt, 1800);
            page.browser()->setEnginePlugins(noBrowserEngine());
            // A very short interval, so that a poll started by mistake would have a chance to show
            // itself.
            page.setPollInterval(1ms);
            QCoreApplication::processEvents();
            QCOMPARE(f.http().requests().size(), 0);
            QVERIFY(!page.pollRunning());
        }
    }

    // Pages deleted while their intent request is on the way: the late
    // replies find nothing to touch.
    void pagesDeletedMidRequest()
    {
        WalletFixture f(m_env);
        BillingService billing(&f.api);
        const AddFundCheckout crypto = await(billing.addFund(testRequests(), 5, "crypto", QString("ETH")));
        const AddFundCheckout card = await(billing.addFund(testRequests(), 5, "card"));
        // The {id} stands for any intent, so both pages' questions are held back for 100 ms and
        // are still open when the pages are deleted. The fault stays until clearFaults() at the
        // end.
        f.http().setFault("GET", "/api/billing/intents/{id}", DevFault::delay(100));
        const qsizetype asked =
            f.http().requestsTo("GET", "/api/billing/intents/" + QString::number(*crypto.intentId)).size();
        // Asks about its intent without waiting for an interval, while the card page waits one
        // interval first; that is why the interval is set to 1 ms below. Both pages are without a
        // parent and are deleted by hand.
        auto *cryptoPage = new CryptoPayScreen(&f.auth, crypto);
        auto *cardPage = new BillingCheckoutScreen(&f.auth, "Card payment", card.url, card.intentId, 1800);
        cardPage->browser()->setEnginePlugins(noBrowserEngine());
        cardPage->setPollInterval(1ms);
        QTRY_VERIFY_WITH_TIMEOUT(
            f.http().requestsTo("GET", "/api/billing/intents/" + QString::number(*card.intentId)).size() == 1, 5000);
        // One more than before the page was made, so its question is on the way and is not merely
        // planned when the page is deleted.
        QCOMPARE(f.http().requestsTo("GET", "/api/billing/intents/" + QString::number(*crypto.intentId)).size(),
                 asked + 1);
        delete cryptoPage;
        delete cardPage;
        // With the intent paid, a page that still listened would have an outcome to act on.
        f.env.server().markIntentPaid(*crypto.intentId);
        // Delayed alike and asked later, this reply comes after both of theirs.
        const QJsonObject last = await(billing.intentStatus(testRequests(), *crypto.intentId));
        QVERIFY(BillingService::isPaid(last));
        f.http().clearFaults();
    }

private:
    // Created with the test object and so in place before initTestCase(); every fixture keeps a
    // reference to it, so no fixture may outlive a test function.
    TestEnv m_env;
    MemorySecureStore m_store;
};

QTEST_MAIN(WalletTest)
#include "test_wallet.moc"
