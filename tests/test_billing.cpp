/*
 * Checks how billing JSON is turned into values and how the billing service behaves against a
 * server. Most tests are pure: a table of JSON snippets goes through a fromJson or a static
 * reader, with no request sent. The last three build a BillingFixture, whose client talks to a
 * devserver, and compare three things: the parsed reply, the server's own user record and its log
 * of received requests. Each of them starts from a new fixture, but within one test the steps
 * build on each other, so a balance checked late depends on every purchase or payment before it.
 */
#include "support/fixtures.h"
#include "support/test_env.h"
#include "support/test_requests.h"

#include "net/api_client.h"
#include "net/api_exception.h"
#include "services/billing/billing_service.h"
#include "utils/json_read.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace {
// Lets the snippets avoid escaped quotes: {'id': 4} becomes {"id": 4}. Every apostrophe is
// replaced, so a snippet cannot hold one inside a text.
QByteArray q(const char *text)
{
    return QByteArray(text).replace('\'', '"');
}

// A snippet that does not parse gives an empty object, not an error. A typing slip therefore looks
// like a payload with all keys absent, which many readers accept with defaults.
QJsonObject obj(const char *text)
{
    return QJsonDocument::fromJson(q(text)).object();
}

// The value of {"v": ...} written in JSON.
QJsonValue val(const char *json)
{
    // The wrapping object is needed because QJsonDocument takes an object or an array at the top
    // level, not a bare number or text.
    return QJsonDocument::fromJson("{\"v\":" + q(json) + "}").object().value("v");
}

} // namespace

// Alice, signed in on the devserver, with 30 dollars.
struct BillingFixture {
    // The order of these members matters. They are built from top to bottom and destroyed in
    // reverse, so the environment outlives the client, and the client whose address billing takes
    // exists before it and is still there when billing goes.
    TestEnv env;
    ApiClient api;
    BillingService billing{&api};
    qint64 alice = 0;

    BillingFixture()
    {
        alice = env.server().addUser("alice", "alice@demo.test", DevService::kDemoPassword, "Alice");
        // Set directly in the server's record, before any request. The balances expected in the
        // tests are all worked out from this 30.
        env.server().users[alice].accountBalance = 30.0;
        api.setLimits(quickLimits(5000, 5000));
        api.setTokenInMemory(env.server().issueToken(alice));
    }
    // Looks the record up anew on each call, so a test sees what the server holds now and can set
    // it against what a reply claimed.
    DevUser &me() { return env.server().users[alice]; }
    DevHttpServer &http() { return env.server().http(); }
};

// A failed check returns from its slot at once. That is why an optional is verified before it is
// dereferenced further down, and why nothing after a failed step is reported.
class BillingTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The real rule, on "account_balance"; NaN and Infinity read as such.
    void realRule_data()
    {
        // Column names must match the QFETCH names, and row values must have the column's exact
        // type, hence 7.0 for the number 7.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<double>("expected");
        QTest::newRow("text 12.50") << QByteArray("'12.50'") << 12.5;
        QTest::newRow("number 7") << QByteArray("7") << 7.0;
        QTest::newRow("blanks and sign") << QByteArray("'  -3.25 '") << -3.25;
        QTest::newRow("exponent") << QByteArray("'1.5e2'") << 150.0;
        QTest::newRow("abc") << QByteArray("'abc'") << 0.0;
        QTest::newRow("absent") << QByteArray("null") << 0.0;
        // The whole text has to be a number. The leading 12 is not salvaged; the result is 0.
        QTest::newRow("comma") << QByteArray("'12,5'") << 0.0;
        // The text is a valid number too large for a double, so it overflows to infinity instead
        // of counting as unreadable.
        QTest::newRow("huge text") << QByteArray("'1e999'") << HUGE_VAL;
        QTest::newRow("Infinity") << QByteArray("'-Infinity'") << -HUGE_VAL;
        QTest::newRow("NaN") << QByteArray("'NaN'") << std::nan("");
        // The special names are matched by case: 'NaN' is read as not-a-number, while this
        // spelling is ordinary unreadable text and gives 0.
        QTest::newRow("lower-case nan") << QByteArray("'nan'") << 0.0;
    }
    void realRule()
    {
        QFETCH(QByteArray, json);
        QFETCH(double, expected);
        const BillingCatalog c = BillingCatalog::fromJson(
            QJsonDocument::fromJson("{\"account_balance\":" + q(json.constData()) + "}").object());
        // NaN is unequal even to itself, so that row asks isnan of the result. The other rows use
        // QCOMPARE, which allows doubles a tiny relative difference.
        if (std::isnan(expected))
            QVERIFY(std::isnan(c.accountBalance));
        else
            QCOMPARE(c.accountBalance, expected);
    }

    // The whole rule and its optional form: fractions of numbers dropped,
    // texts decimal ("012" is twelve) or 0x hex, out of range never wraps.
    void wholeRule_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<qint64>("whole");
        // Needed beside the value because 0 is also what the plain reader returns for unreadable
        // input. Only the optional form tells a real 0 from nothing.
        QTest::addColumn<bool>("present");
        QTest::newRow("number 12.9") << QByteArray("12.9") << qint64(12) << true;
        // Truncation goes toward zero: -12.9 gives -12, where rounding down would give -13.
        QTest::newRow("number -12.9") << QByteArray("-12.9") << qint64(-12) << true;
        QTest::newRow("text 12") << QByteArray("'12'") << qint64(12) << true;
        QTest::newRow("text 012") << QByteArray("'012'") << qint64(12) << true;
        // Blanks around the text are ignored, and 0x1F is 1 * 16 + 15 = 31.
        QTest::newRow("text 0x1F") << QByteArray("' 0x1F '") << qint64(31) << true;
        // Fractions are dropped from JSON numbers only. A text must be a whole number as written,
        // so '12.0' is refused although the number 12.9 is accepted.
        QTest::newRow("text 12.0") << QByteArray("'12.0'") << qint64(0) << false;
        QTest::newRow("text 1e3") << QByteArray("'1e3'") << qint64(0) << false;
        QTest::newRow("text empty") << QByteArray("''") << qint64(0) << false;
        QTest::newRow("null") << QByteArray("null") << qint64(0) << false;
        // Far beyond the qint64 limit of about 9.2e18, as is the text in the next row. Both count
        // as absent instead of being clamped to the limit.
        QTest::newRow("huge number") << QByteArray("1e300") << qint64(0) << false;
        QTest::newRow("huge text") << QByteArray("'99999999999999999999'") << qint64(0) << false;
        QTest::newRow("Infinity") << QByteArray("'Infinity'") << qint64(0) << false;
        QTest::newRow("true") << QByteArray("true") << qint64(0) << false;
    }
    void wholeRule()
    {
        QFETCH(QByteArray, json);
        QFETCH(qint64, whole);
        QFETCH(bool, present);
        const QJsonValue v = val(json.constData());
        // The same value is then sent through two model fields, so that discount_percent is held
        // to the optional rule and stars to the plain one.
        QCOMPARE(BillingRead::whole(v), whole);
        QCOMPARE(BillingRead::optWhole(v).has_value(), present);
        const PremiumPlanInfo p = PremiumPlanInfo::fromJson(QJsonObject{{"discount_percent", v}, {"stars", v}});
        QCOMPARE(p.discountPercent.has_value(), present);
        QCOMPARE(StarPackInfo::fromJson(QJsonObject{{"stars", v}}).stars, whole);
    }

    void dateRule_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QDateTime>("expected");
        const QDateTime utc(QDate(2026, 3, 7), QTime(10, 30), Qt::UTC);
        QTest::newRow("Z") << QByteArray("'2026-03-07T10:30:00Z'") << utc;
        // The same instant as the row above: 12:30 at two hours ahead of UTC is 10:30 UTC. A blank
        // may stand in place of the T.
        QTest::newRow("offset") << QByteArray("'2026-03-07 12:30:00+02:00'") << utc;
        // The expected value is built in local time too, so the row holds in whatever zone the
        // test machine is set to.
        QTest::newRow("no zone is local")
            << QByteArray("'2026-03-07T10:30:00'") << QDateTime(QDate(2026, 3, 7), QTime(10, 30), Qt::LocalTime);
        QTest::newRow("date alone") << QByteArray("'2026-03-07'")
                                    << QDateTime(QDate(2026, 3, 7), QTime(0, 0), Qt::LocalTime);
        // An invalid QDateTime in this column means that the reader must return no value.
        QTest::newRow("empty") << QByteArray("''") << QDateTime();
        QTest::newRow("unreadable") << QByteArray("'soon'") << QDateTime();
        QTest::newRow("number") << QByteArray("5") << QDateTime();
    }
    void dateRule()
    {
        QFETCH(QByteArray, json);
        QFETCH(QDateTime, expected);
        const std::optional<QDateTime> d = BillingRead::date(val(json.constData()));
        QCOMPARE(d.has_value(), expected.isValid());
        // Both sides go to UTC so that the instants are compared, whichever zone the reader left
        // on its result.
        if (d)
            QCOMPARE(d->toUTC(), expected.toUTC());
    }

    void catalogue()
    {
        // One payload mixes numbers written as texts, entries that are not objects and a plan with
        // nothing but a price, to show that a single odd entry does not cost the rest of the
        // catalogue.
        const BillingCatalog c = BillingCatalog::fromJson(obj(R"({
            'stars_balance': '12', 'is_premium': 1,
            'premium_plans': [{'id': '2', 'duration_label': '3 months', 'price': '24', 'monthly_price': 8,
                               'discount_percent': '15'}, 'junk', {'price': 9.999}],
            'star_packs': [{'id': 11, 'stars': 50, 'price': 0.99}, 7]})"));
        QCOMPARE(c.starsBalance, qint64(12));
        QVERIFY(c.isPremium);
        // Two of three: the text 'junk' is skipped and the entries around it keep their order.
        QCOMPARE(c.premiumPlans.size(), 2);
        const PremiumPlanInfo &p = c.premiumPlans[0];
        QCOMPARE(p.id, qint64(2));
        QCOMPARE(p.ctaLabel(), QStringLiteral("Buy 3 months for $24.00"));
        QCOMPARE(p.monthlyLabel(), QStringLiteral("$8.00"));
        QCOMPARE(p.discountPercent, std::optional<qint64>(15));
        // This plan has only a price. Its duration falls back to one month, 9.999 is shown with
        // two decimals as $10.00, and the monthly label repeats the full price because no
        // monthly_price came.
        const PremiumPlanInfo &plain = c.premiumPlans[1];
        QCOMPARE(plain.durationLabel, QStringLiteral("1 month"));
        QCOMPARE(plain.priceLabel(), QStringLiteral("$10.00"));
        QCOMPARE(plain.monthlyLabel(), plain.priceLabel());
        QCOMPARE(c.starPacks.size(), 1);
        QCOMPARE(c.starPacks[0].priceLabel(), QStringLiteral("$0.99"));
        // No gateways object: the older form; the number 1 does not count there.
        QVERIFY(!c.gateways.card);
        QCOMPARE(c.gateways.cryptoProvider, QStringLiteral("none"));

        // Without a gateways object the flags are taken from the top level of the payload. They
        // must be JSON booleans: true turns card on, the number 1 leaves crypto off.
        const BillingCatalog legacy = BillingCatalog::fromJson(obj("{'stripe_ready': true, 'crypto_ready': 1}"));
        QVERIFY(legacy.gateways.card);
        QVERIFY(!legacy.gateways.crypto);
        QCOMPARE(legacy.gateways.crypnioCoins, QStringList{"USDT_TRC20"});

        // The number 1 made the account premium above, but the texts '1' and 'true' do not.
        QCOMPARE(BillingCatalog::fromJson(obj("{'is_premium': '1'}")).isPremium, false);
        QCOMPARE(BillingCatalog::fromJson(obj("{'is_premium': 'true'}")).isPremium, false);
        // A null list is read as an empty one. A list key holding an object or a text makes the
        // whole read throw, unlike a bad entry inside a list, which is merely skipped.
        QCOMPARE(BillingCatalog::fromJson(obj("{'premium_plans': null}")).premiumPlans.size(), 0);
        QVERIFY_THROWS_EXCEPTION(JsonRead::FormatError, BillingCatalog::fromJson(obj("{'star_packs': {}}")));
        QVERIFY_THROWS_EXCEPTION(JsonRead::FormatError, BillingCatalog::fromJson(obj("{'premium_plans': 'x'}")));
    }

    void gatewaysAndCoins_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("coins");
        QTest::addColumn<QStringList>("resolvedIds");
        const QStringList builtIn{"USDT_TRC20", "USDT_BEP20", "USDT_ERC20", "USDT_POLYGON", "BTC", "ETH", "TRX", "LTC"};
        QTest::newRow("empty text dropped")
            << QByteArray("{'crypnio_coins': ['', 'BTC']}") << QStringList{"BTC"} << QStringList{"BTC"};
        // An empty list yields the single default coin, not an empty choice. The next row shows
        // the same for a value that is not a list.
        QTest::newRow("empty list") << QByteArray("{'crypnio_coins': []}") << QStringList{"USDT_TRC20"}
                                    << QStringList{"USDT_TRC20"};
        QTest::newRow("text, not a list")
            << QByteArray("{'crypnio_coins': 'BTC'}") << QStringList{"USDT_TRC20"} << QStringList{"USDT_TRC20"};
        // One option lacks an id and the other is not an object, so no usable option remains and
        // the choice is made from crypnio_coins.
        QTest::newRow("options without ids fall back")
            << QByteArray("{'crypnio_coins': ['ETH'], 'crypnio_coin_options': [{'symbol': 'X'}, 'junk']}")
            << QStringList{"ETH"} << QStringList{"ETH"};
        // One usable option is enough to replace the coin list in the resolved choice. The parsed
        // crypnioCoins itself stays as it was sent.
        QTest::newRow("options win") << QByteArray(
            "{'crypnio_coins': ['ETH'], 'crypnio_coin_options': [{'id': 'SOL', 'symbol': 'SOL'}]}")
                                     << QStringList{"ETH"} << QStringList{"SOL"};
        QTest::newRow("unknown coin") << QByteArray("{'crypnio_coins': ['BTC', 'DOGE_BEP20']}")
                                      << QStringList{"BTC", "DOGE_BEP20"} << QStringList{"BTC", "DOGE_BEP20"};
        Q_UNUSED(builtIn);
    }
    void gatewaysAndCoins()
    {
        QFETCH(QByteArray, json);
        QFETCH(QStringList, coins);
        QFETCH(QStringList, resolvedIds);
        const PaymentGateways g = PaymentGateways::fromJson(obj(json.constData()));
        QCOMPARE(g.crypnioCoins, coins);
        QStringList ids;
        for (const CryptoCoinOption &c : g.resolvedCoinOptions())
            ids << c.id;
        QCOMPARE(ids, resolvedIds);
    }

    void resolvedOptions()
    {
        // Filled by hand, not parsed, because the empty coin list tested below cannot come from an
        // empty JSON list: parsing puts the default coin there.
        PaymentGateways g;
        g.crypnioCoins = QStringList{"BTC", "DOGE_BEP20", "PLAIN"};
        const QList<CryptoCoinOption> out = g.resolvedCoinOptions();
        QCOMPARE(out.size(), 3);
        // Indexes into the built-in list are fixed here: BTC is at 4 and USDT on Polygon at 3, so
        // reordering that list breaks this test.
        QCOMPARE(out[0], CryptoCoinOption::builtIn()[4]);
        QCOMPARE(out[0].label, QStringLiteral("Bitcoin"));
        // For an id outside the built-in list the symbol is the part before the underscore, DOGE
        // from DOGE_BEP20, while the label keeps the full id. Icon and colour are the general
        // defaults and the network stays unset.
        QCOMPARE(out[1].symbol, QStringLiteral("DOGE"));
        QCOMPARE(out[1].label, QStringLiteral("DOGE_BEP20"));
        QCOMPARE(out[1].icon, QStringLiteral("usdt"));
        QCOMPARE(out[1].color, 0xFF64748Bu);
        QVERIFY(!out[1].network);
        QCOMPARE(out[2].symbol, QStringLiteral("PLAIN"));
        g.crypnioCoins.clear();
        // With no coins at all, the whole built-in list is offered.
        QCOMPARE(g.resolvedCoinOptions(), CryptoCoinOption::builtIn());
        QCOMPARE(CryptoCoinOption::builtIn().size(), 8);
        QCOMPARE(CryptoCoinOption::builtIn()[3].label, QStringLiteral("USDT · Polygon"));
    }

    // Colours are always opaque; the icon name is used only when plain, and
    // only on the configured host.
    void coinOption_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<quint32>("color");
        QTest::addColumn<QString>("iconUrl");
        const QString base = "https://icons.test/gh/spothq/cryptocurrency-icons@master/32/color/";
        QTest::newRow("defaults") << QByteArray("{'id': 'X'}") << 0xFF64748Bu << base + "usdt.png";
        QTest::newRow("#F7931A") << QByteArray("{'color': '#F7931A', 'icon': 'btc'}") << 0xFFF7931Au
                                 << base + "btc.png";
        // Of eight digits the first two are the alpha. They are replaced by FF, so 00112233
        // becomes FF112233 and not an invisible colour.
        QTest::newRow("eight digits") << QByteArray("{'color': '#00112233'}") << 0xFF112233u << base + "usdt.png";
        QTest::newRow("not hex") << QByteArray("{'color': 'blue'}") << 0xFF64748Bu << base + "usdt.png";
        QTest::newRow("icon with a dash")
            << QByteArray("{'icon': 'usdt-trc_20'}") << 0xFF64748Bu << base + "usdt-trc_20.png";
        // A slash or a dot in the name could lead the URL to another path, so the result is an
        // empty URL, not the default icon.
        QTest::newRow("icon path") << QByteArray("{'icon': '../../evil'}") << 0xFF64748Bu << QString();
        QTest::newRow("icon query") << QByteArray("{'icon': 'btc.png?x=1'}") << 0xFF64748Bu << QString();
        QTest::newRow("icon capitals") << QByteArray("{'icon': 'BTC'}") << 0xFF64748Bu << QString();
        // An empty name is refused, whereas a missing icon key, as in the first row, falls back to
        // usdt.
        QTest::newRow("icon empty") << QByteArray("{'icon': ''}") << 0xFF64748Bu << QString();
    }
    void coinOption()
    {
        QFETCH(QByteArray, json);
        QFETCH(quint32, color);
        QFETCH(QString, iconUrl);
        const CryptoCoinOption c = CryptoCoinOption::fromJson(obj(json.constData()));
        QCOMPARE(c.color, color);
        QCOMPARE(c.iconUrl(QStringLiteral("icons.test")).toString(), iconUrl);
        // No host set: no icon is fetched from anywhere.
        QVERIFY(c.iconUrl().isEmpty());
    }

    void replies()
    {
        // A reply without a user is a failure even when its message says ok, because the caller
        // has no new balance to show.
        QCOMPARE(failureText([] { BillingService::readPurchase(obj("{'message': 'ok', 'user': null}"), "premium"); }),
                 QStringLiteral("Purchase succeeded but user payload missing"));
        // With no message in the reply, the text is chosen by the purchase type passed in: one for
        // premium, one for stars.
        const PurchaseResult premium = BillingService::readPurchase(obj("{'user': {'id': 4}}"), "premium");
        QCOMPARE(premium.message, QStringLiteral("Premium activated."));
        QCOMPARE(premium.user.id(), qint64(4));
        QCOMPARE(BillingService::readPurchase(obj("{'user': {'id': 4}}"), "stars").message,
                 QStringLiteral("Stars added."));

        // An empty url counts as missing. The service's own message is preferred as the failure
        // text, and the fixed one is used when there is none.
        QCOMPARE(failureText([] { BillingService::readCheckout(obj("{'url': '', 'message': 'Not today'}")); }),
                 QStringLiteral("Not today"));
        QCOMPARE(failureText([] { BillingService::readCheckout(obj("{'intent_id': 3}")); }),
                 QStringLiteral("Checkout URL missing"));
        // Here an unreadable rate stays absent, where account_balance would read 'abc' as 0. The
        // crypto amount is kept as text, even when sent as the number 0.5.
        const AddFundCheckout a = BillingService::readCheckout(
            obj("{'url': 'https://pay.test/x', 'intent_id': '9', 'crypto_amount': 0.5, 'rate_usd': 'abc'}"));
        QCOMPARE(a.intentId, std::optional<qint64>(9));
        QCOMPARE(a.cryptoAmount, std::optional<QString>("0.5"));
        QVERIFY(!a.rateUsd);
        QVERIFY(!a.expiresIn);

        // The coin key is written only for a non-empty coin: both no value and an empty text leave
        // it out.
        QCOMPARE(BillingService::addFundBody(5, "card", std::nullopt), obj("{'amount': 5, 'payment_method': 'card'}"));
        QCOMPARE(BillingService::addFundBody(5, "crypto", QString()), obj("{'amount': 5, 'payment_method': 'crypto'}"));
        QCOMPARE(BillingService::addFundBody(5, "crypto", QString("BTC")),
                 obj("{'amount': 5, 'payment_method': 'crypto', 'coin': 'BTC'}"));
    }

    void intentReading_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("paid");
        QTest::addColumn<bool>("cardEnds");
        QTest::addColumn<bool>("cryptoEnds");
        QTest::newRow("pending") << QByteArray("{'paid': false, 'tracking': true}") << false << false << false;
        // Being paid does not by itself end either poll; these readers go by tracking, so a
        // polling caller has to ask isPaid as well.
        QTest::newRow("paid") << QByteArray("{'paid': true}") << true << false << false;
        QTest::newRow("paid as 1") << QByteArray("{'paid': 1}") << false << false << false;
        QTest::newRow("not tracked") << QByteArray("{'tracking': false}") << false << true << true;
        // The two polls differ here: a null tracking ends the card poll but not the crypto one,
        // which ends on false. A missing key ends neither.
        QTest::newRow("tracking null") << QByteArray("{'tracking': null}") << false << true << false;
        QTest::newRow("no tracking key") << QByteArray("{}") << false << false << false;
    }
    void intentReading()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, paid);
        QFETCH(bool, cardEnds);
        QFETCH(bool, cryptoEnds);
        const QJsonObject s = obj(json.constData());
        QCOMPARE(BillingService::isPaid(s), paid);
        QCOMPARE(BillingService::cardPollEnds(s), cardEnds);
        QCOMPARE(BillingService::cryptoPollEnds(s), cryptoEnds);
    }

    // Against the devserver: the balance moves exactly once per purchase,
    // and a short balance is refused by the service.
    void buyWithBalance()
    {
        BillingFixture f;
        const BillingCatalog before = await(f.billing.catalog(testRequests()));
        QCOMPARE(before.accountBalance, 30.0);
        QVERIFY(before.gateways.card);
        QCOMPARE(before.premiumPlans.size(), 3);

        // Plan 2 costs 24, so 30 - 24 leaves 6. The figure is checked in the reply and again in
        // the server's record.
        const PurchaseResult r = await(f.billing.buyWithBalance(testRequests(), "premium", 2));
        QCOMPARE(r.user.accountBalance(), 6.0);
        QVERIFY(r.user.premiumActive());
        QVERIFY(r.user.premiumExpiresAt().has_value());
        QCOMPARE(f.me().accountBalance, 6.0);
        const QJsonObject sent =
            QJsonDocument::fromJson(f.http().requestsTo("POST", "/api/billing/buy-with-balance").constLast().body)
                .object();
        // Objects are compared whole, so an extra key in the request body would fail as surely as
        // a wrong one.
        QCOMPARE(sent, obj("{'type': 'premium', 'item_id': 2}"));

        // Pack 12 costs 4.49 and brings 250 stars: 6 - 4.49 = 1.51.
        const PurchaseResult stars = await(f.billing.buyWithBalance(testRequests(), "stars", 12));
        QCOMPARE(stars.user.starsBalance(), qint64(250));
        QCOMPARE(stars.user.accountBalance(), 1.51);

        QCOMPARE(failureText([&] { await(f.billing.buyWithBalance(testRequests(), "premium", 1)); }),
                 QStringLiteral("Insufficient balance. #422"));
        QCOMPARE(f.me().accountBalance, 1.51);
        // Two and not three: the refused purchase neither moved the balance nor counted.
        QCOMPARE(f.env.server().billing.purchases, 2);
    }

    // The purchase is done on the service but its reply never arrives: the
    // client fails and does not send the purchase again.
    void lostPurchaseReplyIsNotResent()
    {
        BillingFixture f;
        // The fault applies once only, so a resend would get through and be visible below as a
        // second request and a second purchase.
        f.http().setFault("POST", "/api/billing/buy-with-balance", DevFault::dropAfterHandling().once());
        const QString failure = failureText([&] { await(f.billing.buyWithBalance(testRequests(), "stars", 11)); });
        // Only the fact of a failure is checked, not its wording; "no failure" is the text that
        // stands for a call that succeeded.
        QVERIFY2(failure != QStringLiteral("no failure"), qPrintable(failure));
        QCOMPARE(f.http().requestsTo("POST", "/api/billing/buy-with-balance").size(), 1);
        QCOMPARE(f.env.server().billing.purchases, 1);
        // Charged once: 30 - 0.99 = 29.01. A second send would have left 28.02 and 100 stars.
        QCOMPARE(f.me().accountBalance, 29.01);
        QCOMPARE(f.me().starsBalance, qint64(50));
    }

    void addFundAndIntents()
    {
        BillingFixture f;
        const AddFundCheckout card = await(f.billing.addFund(testRequests(), 20, "card"));
        QVERIFY(card.url.startsWith(f.env.server().origin() + "/billing/checkout/"));
        QVERIFY(card.intentId);
        QCOMPARE(card.expiresIn, std::optional<qint64>(1800));
        QJsonObject status = await(f.billing.intentStatus(testRequests(), *card.intentId));
        QVERIFY(!BillingService::isPaid(status));
        QVERIFY(!BillingService::cardPollEnds(status));

        const AddFundCheckout crypto = await(f.billing.addFund(testRequests(), 15, "crypto", QString("BTC")));
        QVERIFY(crypto.address && !crypto.address->isEmpty());
        QCOMPARE(crypto.symbol, std::optional<QString>("BTC"));
        QCOMPARE(crypto.usdAmount, std::optional<double>(15));
        QVERIFY(crypto.expiresAt);
        QVERIFY(f.env.server().markIntentPaid(*crypto.intentId));
        QVERIFY(!f.env.server().markIntentPaid(*crypto.intentId)); // credited once
        // The earlier status object is a snapshot, so the intent has to be asked for again after
        // the payment.
        status = await(f.billing.intentStatus(testRequests(), *crypto.intentId));
        QVERIFY(BillingService::isPaid(status));
        QVERIFY(BillingService::cryptoPollEnds(status));
        // 30 + 15 from the crypto intent. The 20 of the card intent is still unpaid and adds
        // nothing.
        QCOMPARE(f.me().accountBalance, 45.0);

        // An intent past its time is no longer tracked and cannot be paid.
        f.env.server().billing.intents[*card.intentId].expiresAt = f.env.server().now().addSecs(-1);
        status = await(f.billing.intentStatus(testRequests(), *card.intentId));
        QVERIFY(BillingService::cardPollEnds(status));
        QVERIFY(!f.env.server().markIntentPaid(*card.intentId));
        QCOMPARE(f.me().accountBalance, 45.0);

        // Another user's intent is not found.
        const qint64 bob = f.env.server().addUser("bob", "bob@demo.test", DevService::kDemoPassword, "Bob");
        // From here on the client acts as Bob, in the amount checks at the end too. The intent he
        // asks for exists, but the answer is the same 404 as for an unknown one.
        f.api.setTokenInMemory(f.env.server().issueToken(bob));
        QCOMPARE(failureText([&] { await(f.billing.intentStatus(testRequests(), *crypto.intentId)); }),
                 QStringLiteral("Intent not found. #404"));

        // Refusals of the service and a body that cannot be written.
        QCOMPARE(failureText([&] { await(f.billing.addFund(testRequests(), 0.5, "card")); }),
                 QStringLiteral("The amount must be between 1 and 10000. #422"));
        // Counted after the 0.5 request, which did reach the service and was refused there. NaN
        // has no JSON form, so that call must fail before anything is sent and leave the count
        // unchanged.
        const int sentBefore = int(f.http().requestsTo("POST", "/api/billing/add-fund").size());
        QVERIFY(
            failureText([&] { await(f.billing.addFund(testRequests(), std::nan(""), "card")); }).startsWith("other: "));
        QCOMPARE(int(f.http().requestsTo("POST", "/api/billing/add-fund").size()), sentBefore);
    }
};

// No GUI application is created, so these tests need no display; the event loop still runs for the
// network calls.
QTEST_GUILESS_MAIN(BillingTest)
#include "test_billing.moc"
