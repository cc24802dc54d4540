// The app directory and the mini-app page offscreen against the devserver:
// what opening an entry does for each mode of the service's answer, the pin
// texts, the guards against repeated taps, the directory's bodies, and that
// the browser engine stays out of the process until the first mini-app.
#include "support/test_requests.h"
#include "support/fixtures.h"
#include "support/platform_fakes.h"
#include "support/test_env.h"
#include "support/test_needs.h"

#include "widgets/navigator.h"
#include "models/app_open_reply.h"
#include "platform/secure_store.h"
#include "providers/app_directory_rules.h"
#include "providers/conversations_screen_state.h"
#include "screens/apps_screen.h"
#include "screens/conversations_screen.h"
#include "screens/mini_app_screen.h"
#include "screens/settings_screen.h"
#include "widgets/in_app_browser.h"
#include "providers/premium_wallet_provider.h"
#include "widgets/premium_wallet_sheet.h"
#include "widgets/snack_bar.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScopeGuard>
#include <QToolButton>
#include <QWheelEvent>

#include <memory>
#include <unistd.h>

using Step = AppDirectoryRules::Launch::Step;

namespace {
// Gives an empty string when no bar is up, so one helper can check both that a text appeared and
// that none did.
QString snackText(QWidget *context)
{
    SnackBar *bar = SnackBar::current(context);
    return bar ? bar->text() : QString();
}

// Compact form, used as the raw body of a scripted HTTP answer.
QByteArray compact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Asks the kernel's list of mapped files, so it checks the engine's absence independently of what
// InAppBrowser::engineLoaded() reports. A file that cannot be opened counts as not mapped.
bool mapsWebEngineCore()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6WebEngineCore");
}

YurnteskAppInfo entry(const QJsonObject &json)
{
    return YurnteskAppInfo::fromJson(json);
}
} // namespace

// Alice signed in, the directory as the root page of a navigator.
struct DirectoryFixture : SessionServices {
    TestEnv &env;
    std::unique_ptr<Navigator> nav;
    // Turns null by itself when the page is deleted, and points at the newest page after each
    // start().
    QPointer<AppsScreen> screen;

    // With waitForList false no directory page is made and screen stays null, so a case can set
    // faults before the first GET goes out and call start() itself.
    explicit DirectoryFixture(TestEnv &e, bool waitForList = true) : env(e)
    {
        signIn(QStringLiteral("alice"));
        // Drops what signing in sent, so the counts from requests() start at zero for the case.
        env.server().http().clearRequests();
        nav = std::make_unique<Navigator>();
        nav->resize(900, 700);
        if (waitForList)
            start();
    }
    // The pages go first, while the services they were given still exist. The server outlives the
    // fixture, so a fault nobody consumed is cleared here or it could answer a request of the next
    // case. The short wait lets pending events run before the store closes.
    ~DirectoryFixture()
    {
        nav.reset();
        env.server().http().clearFaults();
        QTest::qWait(20);
        store.close();
    }
    // Needs nav to exist, as its pointer goes into the context. The wallet hook is replaced by one
    // that opens a real sheet with empty checkout pages; it keeps the address of auth, so no page
    // may use the context after the fixture is gone.
    AppContext context()
    {
        AppContext ctx = SessionServices::context(nav.get());
        ctx.openWallet = [auth = &auth](QWidget *parent, PremiumWalletPanel panel) {
            return PremiumWalletSheet::open(
                parent, std::make_unique<PremiumWalletProvider>(auth, WalletCheckoutPages{}), panel);
        };
        return ctx;
    }
    // Can be called again within a case: each call puts a brand-new page with no entries at the
    // root, and that page makes its own request.
    void start(bool wait = true)
    {
        screen = new AppsScreen(context());
        nav->setRoot(screen);
        nav->show();
        // QTRY_VERIFY returns from the function around it on failure. Inside the lambda that ends
        // only the lambda, so a timeout is recorded but the calling case goes on.
        if (wait)
            [&] { QTRY_VERIFY(!screen->loading()); }();
    }
    DevHttpServer &http() { return env.server().http(); }
    // Answers the next matching request with status 200 and this body, once; later requests reach
    // the real handler again. The route is given without "/api", unlike the paths passed to
    // setFault() and requests().
    void script(const QByteArray &method, const QString &route, const QJsonObject &reply)
    {
        http().setFault(method, QStringLiteral("/api") + route, DevFault::withStatus(200, compact(reply)).once());
    }
    // Takes the concrete path, such as /api/apps/7/open, even where the fault was set with the
    // {id} pattern.
    int requests(const QByteArray &method, const QString &path) const
    {
        return int(env.server().http().requestsTo(method, path).size());
    }
    // For entries the case relies on: a missing name aborts the whole run through qFatal instead
    // of failing one case.
    const YurnteskAppInfo &app(const QString &name) const
    {
        for (const YurnteskAppInfo &a : screen->apps()) {
            if (a.name == name)
                return a;
        }
        qFatal("no app %s", qPrintable(name));
    }
    // Relies on list rows having the same order as apps().
    int rowOf(const QString &name) const
    {
        for (int i = 0; i < screen->apps().size(); ++i) {
            if (screen->apps()[i].name == name)
                return i;
        }
        return -1;
    }
    // Clicks the viewport, because that is the widget of an item view that receives the mouse. It
    // returns before the server has answered, so callers poll for the outcome.
    void tap(const QString &name)
    {
        const QRect r = screen->rowRect(rowOf(name));
        QTest::mouseClick(screen->listView()->viewport(), Qt::LeftButton, {}, r.center());
    }
    // Null while any other page is on top, which lets a case poll it until the mini-app page has
    // opened.
    MiniAppScreen *miniApp() const { return qobject_cast<MiniAppScreen *>(nav->top()); }
};

// QtTest runs the slots in the order they are declared, and loading the engine cannot be taken
// back for later cases. Every case that checks engineLoaded() to be false must therefore stand
// before engineLoadedByFirstMiniApp().
class AppDirectoryTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The global instance points at a member of this object, so cleanupTestCase() takes it
        // away again before the member is destroyed.
        SecureStore::setInstance(&m_store);
        m_env.server().seedDemo();
    }
    void cleanupTestCase() { SecureStore::setInstance(nullptr); }
    // The server and the secure store are shared by all cases and are reset before each one, data
    // rows included.
    void init() { freshStart(m_env, m_store); }

    // What each mode of the open reply leads to, for an entry as listed.
    void launchRules_data()
    {
        QTest::addColumn<QJsonObject>("app");
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<int>("step");
        QTest::addColumn<QString>("detail"); // url|pinned, the panel, or the text
        const QJsonObject game{{"id", 1}, {"name", "Quiz"}, {"type", "game"}, {"web_app_url", "https://q.test/"}};
        const QJsonObject pinnedGame{{"id", 1}, {"name", "Quiz"}, {"pinned", true}, {"web_app_url", "https://q.test/"}};
        const QJsonObject bare{{"id", 2}, {"name", "Bare"}};
        const QJsonObject keyed{{"id", 3}, {"name", "Shop"}, {"action_key", "buy_stars"}};
        // An undefined key leaves "action" out of the reply altogether, which is the case where
        // the entry's own action_key gets its turn.
        const auto action = [](const QJsonValue &key) {
            QJsonObject o{{"mode", "action"}};
            if (!key.isUndefined())
                o.insert("action", key);
            return o;
        };
        QTest::newRow("reply url first") << game << QJsonObject{{"mode", "webapp"}, {"url", "https://r.test/"}}
                                         << int(Step::miniApp) << "https://r.test/|0";
        QTest::newRow("entry url when the reply has none")
            << game << QJsonObject{{"mode", "game"}} << int(Step::miniApp) << "https://q.test/|0";
        QTest::newRow("reply pins") << game << QJsonObject{{"mode", "game"}, {"pinned", true}} << int(Step::miniApp)
                                    << "https://q.test/|1";
        // The two pin flags are combined with "or": a listed true survives a false in the reply,
        // and a true in the reply is enough for an unpinned entry.
        QTest::newRow("reply false keeps the listed pin")
            << pinnedGame << QJsonObject{{"mode", "game"}, {"pinned", false}} << int(Step::miniApp)
            << "https://q.test/|1";
        // Only a JSON true counts as pinned. The number 1 does not, although is_verified accepts
        // it, as rowMarks() shows.
        QTest::newRow("pinned 1 is not true")
            << game << QJsonObject{{"mode", "game"}, {"pinned", 1}} << int(Step::miniApp) << "https://q.test/|0";
        QTest::newRow("game without any url")
            << bare << QJsonObject{{"mode", "game"}} << int(Step::message) << "This app has no web URL";
        QTest::newRow("empty reply url") << game << QJsonObject{{"mode", "webapp"}, {"url", ""}} << int(Step::message)
                                         << "This app has no web URL";
        QTest::newRow("bot") << bare << QJsonObject{{"mode", "bot"}} << int(Step::message)
                             << "Opened Bare bot chat — check Chats";
        QTest::newRow("unknown mode") << bare << QJsonObject{{"mode", "channel"}} << int(Step::message)
                                      << "Opened Bare";
        // The entry has a usable address, but without a mode it is not opened as a web app; only
        // the text is shown.
        QTest::newRow("no mode") << game << QJsonObject{} << int(Step::message) << "Opened Quiz";
        // Keys are matched regardless of case and by what they contain, so Get_STARS leads to the
        // stars panel.
        QTest::newRow("Star in capitals") << bare << action("Get_STARS") << int(Step::wallet) << "stars";
        // The key contains both "premium" and "fund". Fund is decided first, and so is star in the
        // next row, which leaves premium for keys that name neither.
        QTest::newRow("fund beats premium") << bare << action("premium_fund") << int(Step::wallet) << "addFund";
        QTest::newRow("star beats premium") << bare << action("premium_stars") << int(Step::wallet) << "stars";
        QTest::newRow("gift") << bare << action("send_gift") << int(Step::wallet) << "stars";
        QTest::newRow("only premium") << bare << action("Premium") << int(Step::wallet) << "premium";
        // A key that matches no panel falls through to settings, just as a missing key does.
        QTest::newRow("no part-word") << bare << action("privacy") << int(Step::settings) << "";
        QTest::newRow("no key anywhere") << bare << action(QJsonValue::Undefined) << int(Step::settings) << "";
        QTest::newRow("entry key when the reply has none")
            << keyed << action(QJsonValue::Undefined) << int(Step::wallet) << "stars";
        // The entry alone would lead to the stars panel through buy_stars; the reply's key
        // replaces it and is not merged with it.
        QTest::newRow("reply key over the entry's") << keyed << action("settings") << int(Step::settings) << "";
    }
    void launchRules()
    {
        QFETCH(QJsonObject, app);
        QFETCH(QJsonObject, reply);
        QFETCH(int, step);
        QFETCH(QString, detail);
        // The rules are called directly on parsed JSON, so these rows need no page and no request.
        const AppDirectoryRules::Launch l = AppDirectoryRules::launchFor(entry(app), AppOpenReply::fromJson(reply));
        QCOMPARE(int(l.step), step);
        // Indexed by the numeric value of PremiumWalletPanel, so the names must stay in the order
        // of that enum.
        static const char *const panels[] = {"menu", "addFund", "premium", "stars"};
        // Switching on the expected step is enough, since the comparison above has already left
        // the function if the actual one differs.
        switch (Step(step)) {
        case Step::miniApp: QCOMPARE(QStringLiteral("%1|%2").arg(l.url).arg(int(l.pinned)), detail); break;
        case Step::wallet: QCOMPARE(QString::fromLatin1(panels[int(l.panel)]), detail); break;
        case Step::message: QCOMPARE(l.text, detail); break;
        case Step::settings: break;
        }
    }

    void subtitle_data()
    {
        QTest::addColumn<QJsonObject>("app");
        QTest::addColumn<QString>("subtitle");
        // The label arrives as the number 12 and must come out as the text "12".
        QTest::newRow("users label first")
            << QJsonObject{{"id", 1}, {"monthly_users_label", 12}, {"description", "D"}} << "12";
        QTest::newRow("then the description") << QJsonObject{{"id", 1}, {"description", "D"}, {"type", "bot"}} << "D";
        QTest::newRow("then the type") << QJsonObject{{"id", 1}, {"type", "bot"}} << "bot";
        QTest::newRow("webapp when nothing") << QJsonObject{{"id", 1}} << "webapp";
    }
    void subtitle()
    {
        QFETCH(QJsonObject, app);
        QFETCH(QString, subtitle);
        QCOMPARE(AppDirectoryRules::subtitle(entry(app)), subtitle);
    }

    // Spinner, error with Retry, the empty text and the list, in that order.
    void bodies()
    {
        DirectoryFixture f(m_env, false);
        // The delay keeps the first load running long enough for the spinner to be seen right
        // after start(false), which does not wait.
        f.http().setFault("GET", QStringLiteral("/api/apps"), DevFault::delay(400).once());
        f.start(false);
        QCOMPARE(f.screen->body(), AppsScreen::Body::spinner);
        QTRY_COMPARE(f.screen->body(), AppsScreen::Body::list);
        QCOMPARE(f.screen->apps().size(), 6);

        // With entries on screen a failed reload leaves them and says nothing.
        f.http().setFault("GET", QStringLiteral("/api/apps"),
                          DevFault::withStatus(500, R"({"message":"Directory offline"})").once());
        // One notch upwards (120 in Qt's units) with the list already at its top, which asks for a
        // reload.
        QWheelEvent up(QPointF(50, 20), QPointF(50, 20), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                       Qt::NoScrollPhase, false);
        QApplication::sendEvent(f.screen->listView()->viewport(), &up);
        QTRY_VERIFY(!f.screen->loading());
        // The first load and the one started by the wheel.
        QCOMPARE(f.requests("GET", "/api/apps"), 2);
        QCOMPARE(f.screen->body(), AppsScreen::Body::list);
        // The failure is still kept in error(), even though the body goes on showing the list.
        QCOMPARE(f.screen->error(), std::optional<QString>(QStringLiteral("Directory offline")));
        QCOMPARE(f.screen->apps().size(), 6);

        // Nothing shown: the refusal's message with Retry.
        f.http().setFault("GET", QStringLiteral("/api/apps"),
                          DevFault::withStatus(500, R"({"message":"Directory offline"})").once());
        // A new page has no entries to keep, so the same refusal now takes over the body.
        f.start();
        QCOMPARE(f.screen->body(), AppsScreen::Body::error);
        QCOMPARE(f.screen->errorText(), QStringLiteral("Directory offline"));
        QVERIFY(f.screen->retryButton()->isVisible());
        QCOMPARE(f.screen->retryButton()->text(), QStringLiteral("Retry"));
        // Set before the click, so that Retry is what receives the empty list.
        f.script("GET", "/apps", QJsonObject{{"apps", QJsonArray{}}});
        QTest::mouseClick(f.screen->retryButton(), Qt::LeftButton);
        QTRY_COMPARE(f.screen->body(), AppsScreen::Body::empty);

        // No "apps" list at all is an empty directory too.
        f.script("GET", "/apps", QJsonObject{});
        f.start();
        QCOMPARE(f.screen->body(), AppsScreen::Body::empty);
        auto *empty = f.screen->findChild<QLabel *>(QStringLiteral("appDirectoryEmpty"));
        QVERIFY(empty && empty->isVisible());
        QCOMPARE(empty->text(), QStringLiteral("No apps in the directory yet"));
    }

    // Tapping rows of the seeded directory: each branch's outcome.
    void openBranches()
    {
        DirectoryFixture f(m_env);
        f.tap(QStringLiteral("Weather Bot"));
        QTRY_COMPARE(snackText(f.screen), QStringLiteral("Opened Weather Bot bot chat — check Chats"));
        QCOMPARE(f.nav->depth(), 1);
        // The chat the text points at is there, greeted once, however often the bot is opened.
        const auto botChats = [&f] {
            // Asks the server and not the page, so the count covers what opening the bot really
            // created. Having a latest message stands for the greeting.
            const QList<Conversation> list = await(f.chat.conversations(testRequests()));
            return std::count_if(list.cbegin(), list.cend(), [](const Conversation &c) {
                return c.name() == QStringLiteral("Weather Bot") && !c.isRoom() && c.latestMessage();
            });
        };
        QCOMPARE(botChats(), 1);
        // The entry must have finished opening first. A tap during that time is ignored, and the
        // second opening would then never be tested.
        QTRY_VERIFY(!f.screen->opening(f.app(QStringLiteral("Weather Bot")).id));
        f.tap(QStringLiteral("Weather Bot"));
        QTRY_VERIFY(!f.screen->opening(f.app(QStringLiteral("Weather Bot")).id));
        QCOMPARE(botChats(), 1);
        // Opening the bot twice must not create a second user for it either.
        QCOMPARE(await(f.chat.users().search(testRequests(), QStringLiteral("weather"))).size(), 1);

        f.tap(QStringLiteral("Stars"));
        QTRY_VERIFY(PremiumWalletSheet::current(f.screen));
        QCOMPARE(PremiumWalletSheet::current(f.screen)->state().panel, PremiumWalletPanel::stars);
        // The entry counts as opening for as long as its sheet is up, not just until the reply
        // arrives; dismissing the sheet ends it.
        QVERIFY(f.screen->opening(f.app(QStringLiteral("Stars")).id));
        PremiumWalletSheet::current(f.screen)->dismiss();
        QTRY_VERIFY(!f.screen->opening(f.app(QStringLiteral("Stars")).id));
        f.tap(QStringLiteral("Add funds"));
        QTRY_VERIFY(PremiumWalletSheet::current(f.screen));
        QCOMPARE(PremiumWalletSheet::current(f.screen)->state().panel, PremiumWalletPanel::addFund);
        PremiumWalletSheet::current(f.screen)->dismiss();
        QTRY_VERIFY(!PremiumWalletSheet::current(f.screen));

        // An action that names no panel opens the settings page.
        const qint64 premiumId = f.app(QStringLiteral("Premium")).id;
        // Scripted for this one id, because the seeded reply would not give a key without a panel.
        f.script("POST", QStringLiteral("/apps/%1/open").arg(premiumId),
                 QJsonObject{{"mode", "action"}, {"action", "x"}});
        f.tap(QStringLiteral("Premium"));
        QTRY_VERIFY(qobject_cast<SettingsScreen *>(f.nav->top()));
        // As with the sheet, leaving the settings page is what ends the opening.
        f.nav->pop();
        QTRY_VERIFY(!f.screen->opening(premiumId));

        // A refusal is said in a snack bar.
        f.http().setFault("POST", QStringLiteral("/api/apps/{id}/open"),
                          DevFault::withStatus(403, R"({"message":"App unavailable"})").once());
        f.tap(QStringLiteral("Quiz Night"));
        QTRY_COMPARE(snackText(f.screen), QStringLiteral("App unavailable"));
        QCOMPARE(f.nav->depth(), 1);
        // The engine is not loaded by any of this.
        QVERIFY(!InAppBrowser::engineLoaded());
    }

    // A web app opens as the mini-app page; closing it loads the directory.
    void miniAppPageAndReload()
    {
        DirectoryFixture f(m_env);
        // A copy, because closing the page reloads the list and the id and name are still needed
        // after that.
        const YurnteskAppInfo game = f.app(QStringLiteral("Quiz Night"));
        // A refused address keeps the engine out of this test.
        f.script("POST", QStringLiteral("/apps/%1/open").arg(game.id),
                 QJsonObject{{"mode", "game"}, {"url", "file:///etc/hostname"}, {"pinned", true}});
        f.tap(game.name);
        QTRY_VERIFY(f.miniApp());
        MiniAppScreen *page = f.miniApp();
        QCOMPARE(page->title(), game.name);
        QCOMPARE(page->url(), QStringLiteral("file:///etc/hostname"));
        QCOMPARE(page->appId(), game.id);
        QVERIFY(page->pinned());
        // ready() also becomes true when the browser has given up on the address, so the error and
        // the missing view are checked separately.
        QTRY_VERIFY(page->browser()->ready());
        QCOMPARE(page->browser()->error(), std::optional<QString>(QString::fromLatin1(MiniAppScreen::kRefusedAddress)));
        QVERIFY(!page->browser()->hasView());
        QVERIFY(!InAppBrowser::engineLoaded());

        // Closing the page must add exactly one load to whatever was sent so far.
        const int before = f.requests("GET", "/api/apps");
        QTest::mouseClick(page->backButton(), Qt::LeftButton);
        QTRY_COMPARE(f.requests("GET", "/api/apps"), before + 1);
        QCOMPARE(f.nav->depth(), 1);
        QTRY_VERIFY(!f.screen->opening(game.id));

        // No URL anywhere: only the text.
        f.script("POST", QStringLiteral("/apps/%1/open").arg(game.id), QJsonObject{{"mode", "webapp"}});
        // The entry is listed without web_app_url and the open reply has no url, so neither source
        // can supply an address. start() is needed for the page to pick up this list.
        f.script("GET", "/apps",
                 QJsonObject{{"apps", QJsonArray{QJsonObject{{"id", game.id}, {"name", "Quiz Night"}}}}});
        f.start();
        f.tap(QStringLiteral("Quiz Night"));
        QTRY_COMPARE(snackText(f.screen), QStringLiteral("This app has no web URL"));
        QCOMPARE(f.nav->depth(), 1);
    }

    // Taps on an entry while its opening runs send nothing more.
    void repeatedOpenIgnored()
    {
        DirectoryFixture f(m_env);
        const qint64 bot = f.app(QStringLiteral("Weather Bot")).id;
        // Holds the first request open while the other two taps arrive.
        f.http().setFault("POST", QStringLiteral("/api/apps/{id}/open"), DevFault::delay(300).once());
        f.tap(QStringLiteral("Weather Bot"));
        f.tap(QStringLiteral("Weather Bot"));
        f.tap(QStringLiteral("Weather Bot"));
        // Counting only after the opening has ended makes sure a wrongly sent second request would
        // be seen.
        QTRY_VERIFY(!f.screen->opening(bot));
        QCOMPARE(f.requests("POST", QStringLiteral("/api/apps/%1/open").arg(bot)), 1);
        // Once it has ended, a tap opens again.
        f.tap(QStringLiteral("Weather Bot"));
        QTRY_COMPARE(f.requests("POST", QStringLiteral("/api/apps/%1/open").arg(bot)), 2);
    }

    void rowMarks()
    {
        DirectoryFixture f(m_env, false);
        // The first entry has no name and gets the defaults "App" and 🎮. Its is_verified is the
        // string "1", which does not count, while the number 1 of the second entry does.
        f.script("GET", "/apps",
                 QJsonObject{{"apps", QJsonArray{QJsonObject{{"id", 1}, {"is_verified", "1"}, {"pinned", true}},
                                                 QJsonObject{{"id", 2}, {"name", "V"}, {"is_verified", 1}}}}});
        f.start();
        QCOMPARE(f.screen->apps().size(), 2);
        QCOMPARE(f.screen->apps()[0].name, QStringLiteral("App"));
        QCOMPARE(f.screen->apps()[0].avatarEmoji, QStringLiteral("🎮"));
        QVERIFY(!f.screen->apps()[0].isVerified);
        QVERIFY(f.screen->apps()[0].pinned);
        QVERIFY(f.screen->apps()[1].isVerified);
        // Rows are the row height; below the last the list keeps its room.
        QCOMPARE(f.screen->rowRect(0).height(), AppsScreen::kRowHeight);
        // With two entries, row 2 is one past the last: an extra row that belongs to no app.
        QCOMPARE(f.screen->rowRect(2).height(), AppsScreen::kBottomSpace);
        // A tap on that room opens nothing.
        QTest::mouseClick(f.screen->listView()->viewport(), Qt::LeftButton, {}, f.screen->rowRect(2).center());
        // A request that must not happen cannot be polled for, so the case gives it a fixed time
        // to show up.
        QTest::qWait(100);
        QCOMPARE(f.requests("POST", "/api/apps/1/open") + f.requests("POST", "/api/apps/2/open"), 0);
    }

    // Pin and unpin with their texts and icons; a failure changes nothing;
    // repeated taps while a request runs are ignored.
    void pinToggle()
    {
        DirectoryFixture f(m_env);
        const qint64 id = f.app(QStringLiteral("Trip Planner")).id;
        // Built directly, without an open request. The id is a real one, because the pin and unpin
        // requests go to the server.
        auto *page = new MiniAppScreen(&f.chat.apps(), QStringLiteral("Trip Planner"), QStringLiteral("ftp://x.test/"),
                                       id, false);
        f.nav->open(page);
        QCOMPARE(page->pinButton()->toolTip(), QStringLiteral("Pin"));
        QCOMPARE(page->reloadButton()->toolTip(), QStringLiteral("Reload"));

        // Keeps the pin request running while the second click lands.
        f.http().setFault("POST", QStringLiteral("/api/apps/{id}/pin"), DevFault::delay(300).once());
        QTest::mouseClick(page->pinButton(), Qt::LeftButton);
        QTest::mouseClick(page->pinButton(), Qt::LeftButton);
        QTRY_COMPARE(snackText(page), QStringLiteral("Added to My apps"));
        QVERIFY(page->pinned());
        QCOMPARE(page->pinButton()->toolTip(), QStringLiteral("Unpin"));
        QCOMPARE(f.requests("POST", QStringLiteral("/api/apps/%1/pin").arg(id)), 1);
        // The second click must be dropped, neither repeated as a pin nor turned into an unpin.
        QCOMPARE(f.requests("POST", QStringLiteral("/api/apps/%1/unpin").arg(id)), 0);

        QTest::mouseClick(page->pinButton(), Qt::LeftButton);
        QTRY_COMPARE(snackText(page), QStringLiteral("Removed from My apps"));
        QVERIFY(!page->pinned());
        QCOMPARE(page->pinButton()->toolTip(), QStringLiteral("Pin"));
        QCOMPARE(f.requests("POST", QStringLiteral("/api/apps/%1/unpin").arg(id)), 1);

        // A failure: no text, the state stays.
        SnackBar::current(page)->dismiss();
        f.http().setFault("POST", QStringLiteral("/api/apps/{id}/pin"), DevFault::withStatus(500).once());
        QTest::mouseClick(page->pinButton(), Qt::LeftButton);
        QTRY_VERIFY(!page->pinBusy());
        // Leaves time for a late snack bar to appear before its absence is checked.
        QTest::qWait(50);
        QVERIFY(!page->pinned());
        QCOMPARE(snackText(page), QString());

        // An answer without "pinned" counts as not pinned.
        f.script("POST", QStringLiteral("/apps/%1/pin").arg(id), QJsonObject{});
        // The reply decides the outcome, not the button: a pin was requested, yet the page ends
        // unpinned and shows the text for removal.
        QTest::mouseClick(page->pinButton(), Qt::LeftButton);
        QTRY_COMPARE(snackText(page), QStringLiteral("Removed from My apps"));
        QVERIFY(!page->pinned());
        QCOMPARE(page->pinButton()->toolTip(), QStringLiteral("Pin"));
    }

    // Pages deleted while their request is out end quietly.
    void deletedMidRequest()
    {
        DirectoryFixture f(m_env);
        const qint64 bot = f.app(QStringLiteral("Weather Bot")).id;
        f.http().setFault("POST", QStringLiteral("/api/apps/{id}/open"), DevFault::delay(200).once());
        f.tap(QStringLiteral("Weather Bot"));
        f.http().setFault("GET", QStringLiteral("/api/apps"), DevFault::delay(200).once());
        f.screen->load();
        // The request must have reached the server before the page is deleted, otherwise no reply
        // would be on its way.
        QTRY_COMPARE(f.requests("POST", QStringLiteral("/api/apps/%1/open").arg(bot)), 1);
        // Destroys the page with both an open and a directory load still unanswered.
        delete f.screen;
        // Never given to the navigator and without a parent, so the case deletes it itself.
        auto *page =
            new MiniAppScreen(&f.chat.apps(), QStringLiteral("T"), QStringLiteral("ftp://x.test/"), bot, false);
        f.http().setFault("POST", QStringLiteral("/api/apps/{id}/pin"), DevFault::delay(200).once());
        page->togglePin();
        QTRY_COMPARE(f.requests("POST", QStringLiteral("/api/apps/%1/pin").arg(bot)), 1);
        delete page;
        // The replies come back to nothing.
        QTest::qWait(400);
        QVERIFY(!SnackBar::current(f.nav.get()));
    }

    // Every visit to the Apps tab makes the directory afresh and loads it.
    void tabVisitsLoadAfresh()
    {
        // The fixture's own directory page is not started. The directory here belongs to the
        // conversations page, and the counts are its requests alone.
        DirectoryFixture f(m_env, false);
        auto *home = new ConversationsScreen(f.context());
        // An hour keeps the periodic reload of the conversations from running during the case.
        home->state()->setReloadInterval(std::chrono::hours(1));
        f.nav->setRoot(home);
        f.nav->show();
        QTRY_VERIFY(!home->state()->loading());
        QTest::mouseClick(home->tabChip(InboxTab::apps), Qt::LeftButton);
        QTRY_VERIFY(home->findChild<AppsScreen *>());
        // Watches the first directory: the pointer turning null further down proves that it was
        // destroyed and not merely hidden.
        QPointer<AppsScreen> first = home->findChild<AppsScreen *>();
        QTRY_COMPARE(first->body(), AppsScreen::Body::list);
        QCOMPARE(f.requests("GET", "/api/apps"), 1);
        QTest::mouseClick(home->tabChip(InboxTab::chats), Qt::LeftButton);
        QTest::mouseClick(home->tabChip(InboxTab::apps), Qt::LeftButton);
        QTRY_VERIFY(!first);
        QTRY_COMPARE(f.requests("GET", "/api/apps"), 2);
        // The old directory is gone and the quick switch there and back has left just one.
        QCOMPARE(home->findChildren<AppsScreen *>().size(), 1);
    }

    // As root with the engine's sandbox on, the engine would end the whole
    // client: the page says why it cannot start, nothing of the engine is
    // loaded, and Back still leaves.
    void rootWithSandboxOn()
    {
        if (geteuid() != 0)
            QSKIP("only as root");
        // As root, main() has set this variable for the whole process. This case needs it unset,
        // and the guard puts it back on every way out, including a failed check, since the last
        // case needs it to start the engine.
        const QByteArray sandbox = qgetenv("QTWEBENGINE_DISABLE_SANDBOX");
        qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
        const auto restore = qScopeGuard([&sandbox] { qputenv("QTWEBENGINE_DISABLE_SANDBOX", sandbox); });
        QVERIFY(InAppBrowser::sandboxRefusesRoot());
        DirectoryFixture f(m_env);
        f.tap(QStringLiteral("Quiz Night"));
        QTRY_VERIFY(f.miniApp());
        MiniAppScreen *page = f.miniApp();
        QTRY_VERIFY(page->browser()->ready());
        QCOMPARE(page->browser()->error(), std::optional<QString>(QString::fromLatin1(InAppBrowser::kRootSandbox)));
        QVERIFY(!page->browser()->hasView());
        QVERIFY(!InAppBrowser::engineLoaded());
        QVERIFY(!mapsWebEngineCore());
        // Taken with the mini-app page already on the stack, so Back must make it one less.
        const int depth = f.nav->depth();
        QTest::mouseClick(page->backButton(), Qt::LeftButton);
        QTRY_COMPARE(f.nav->depth(), depth - 1);
    }

    // The last case: the first real mini-app loads the engine's plugin, and
    // only then is the engine in the process.
    void engineLoadedByFirstMiniApp()
    {
        // One existing candidate is enough to run the case.
        bool built = false;
        for (const QString &path : InAppBrowser::pluginCandidates())
            built = built || QFile::exists(path);
        NEED_OR_SKIP(built, QStringLiteral("the browser plugin (not built: Qt WebEngine)"));
        // Checked once more right before the first mini-app, so the change further down can only
        // come from this case.
        QVERIFY(!InAppBrowser::engineLoaded());
        QVERIFY(!mapsWebEngineCore());
        DirectoryFixture f(m_env);
        f.tap(QStringLiteral("Quiz Night"));
        QTRY_VERIFY(f.miniApp());
        MiniAppScreen *page = f.miniApp();
        QVERIFY(page->url().startsWith(QStringLiteral("http://127.0.0.1:")));
        // Starting the engine can take far longer than the five seconds QTRY_VERIFY allows by
        // default.
        QTRY_VERIFY_WITH_TIMEOUT(page->browser()->ready(), 30000);
        // Puts the browser's own error text into the failure message.
        QVERIFY2(!page->browser()->error(), qPrintable(page->browser()->error().value_or(QString())));
        QVERIFY(page->browser()->hasView());
        QVERIFY(InAppBrowser::engineLoaded());
        QVERIFY(mapsWebEngineCore());
        // The devserver serves the game's page to the engine.
        const QString path = page->url().mid(page->url().indexOf(QStringLiteral("/apps/")));
        // Polled on its own, since the page's request may reach the server later than the view
        // becomes ready.
        QTRY_VERIFY_WITH_TIMEOUT(f.requests("GET", path) >= 1, 30000);
        // Closes the page and lets its deletion run while the fixture and its services are still
        // there.
        f.nav->pop();
        QTest::qWait(50);
    }

private:
    TestEnv m_env;
    MemorySecureStore m_store;
};

// The environment is set before anything else, because the engine reads it when it starts, which
// happens in the last case.
int main(int argc, char **argv)
{
    // The engine refuses to run as root with its sandbox on. No GL attribute
    // is set here: the client sets none either.
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // Makes the engine render without a GPU, so the run does not depend on the machine having one.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    QApplication app(argc, argv);
    AppDirectoryTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_app_directory.moc"
