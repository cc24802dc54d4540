// Mini-app pages in the real embedded browser: the seeded web app and game
// load from the devserver and work; the page cannot take the view to a local
// file, another scheme or plain http elsewhere, opens no pop-ups and sees no
// object of the client; a refused first address shows the refusal.
#include "support/fixtures.h"
#include "support/platform_fakes.h"
#include "support/test_env.h"
#include "support/web_view_script.h"

#include "widgets/navigator.h"
#include "platform/secure_store.h"
#include "screens/mini_app_screen.h"
#include "widgets/in_app_browser.h"

#include <QApplication>
#include <QToolButton>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <memory>
#include <unistd.h>

struct PageFixture : SessionServices {
    TestEnv &env;
    std::unique_ptr<Navigator> nav;
    QPointer<MiniAppScreen> page;

    PageFixture(TestEnv &e, const QString &name, const QString &url) : env(e)
    {
        signIn(QStringLiteral("alice"));
        nav = std::make_unique<Navigator>();
        nav->setRoot(new QWidget);
        nav->resize(900, 700);
        nav->show();
        page = new MiniAppScreen(&chat.apps(), name, url, 1, false);
        nav->open(page);
    }
    ~PageFixture()
    {
        nav.reset();
        QTest::qWait(20);
        store.close();
    }
    QWebEngineView *view() const { return page->findChild<QWebEngineView *>(); }
    // Waits for the browser and the first page.
    bool loaded()
    {
        [&] {
            QTRY_VERIFY_WITH_TIMEOUT(page->browser()->ready(), 30000);
            QVERIFY2(!page->browser()->error(), qPrintable(page->browser()->error().value_or(QString())));
            QVERIFY(view());
            QTRY_VERIFY_WITH_TIMEOUT(!page->loading() && !view()->title().isEmpty(), 30000);
        }();
        return !QTest::currentTestFailed();
    }
};

class MiniAppBrowserTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        SecureStore::setInstance(&m_store);
        m_env.server().seedDemo();
    }
    void cleanupTestCase() { SecureStore::setInstance(nullptr); }
    void init() { freshStart(m_env, m_store); }

    // Both seeded pages load and run their scripts.
    void seededPages_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("expected");
        QTest::newRow("game") << "Quiz Night"
                              << "document.querySelectorAll('#answers button')[1].click();"
                                 "document.getElementById('result').textContent"
                              << "Correct!";
        QTest::newRow("web app") << "Trip Planner"
                                 << "document.getElementById('item').value='Map';"
                                    "document.querySelector('#add button').click();"
                                    "document.querySelectorAll('#items li').length + ''"
                                 << "3";
    }
    void seededPages()
    {
        QFETCH(QString, name);
        QFETCH(QString, script);
        QFETCH(QString, expected);
        QString url;
        for (const DevApp &a : m_env.server().chat.apps) {
            if (a.name == name)
                url = m_env.server().origin() + a.webAppUrl;
        }
        QVERIFY(!url.isEmpty());
        PageFixture f(m_env, name, url);
        QVERIFY(f.loaded());
        QCOMPARE(f.view()->title(), name);
        QCOMPARE(evaluateInPage(f.view(), script).toString(), expected);
        // No object of the client, and no pop-ups.
        QCOMPARE(evaluateInPage(f.view(),
                                QStringLiteral("typeof qt === 'undefined' && window.open('https://a.test') === null")),
                 QVariant(true));
    }

    // The page tries to take the view elsewhere; it stays where it is.
    void refusedNavigation_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("local file") << "file:///etc/hostname";
        QTest::newRow("own scheme") << "yurntesk://user/bob";
        QTest::newRow("mail") << "mailto:a@example.com";
        QTest::newRow("plain http elsewhere") << "http://example.com/";
    }
    void refusedNavigation()
    {
        QFETCH(QString, target);
        PageFixture f(m_env, QStringLiteral("Quiz Night"), gameUrl());
        QVERIFY(f.loaded());
        const QUrl before = f.view()->url();
        evaluateInPage(f.view(), QStringLiteral("location.href = %1; 1").arg(QStringLiteral("'%1'").arg(target)));
        evaluateInPage(
            f.view(), QStringLiteral("var a = document.createElement('a'); a.href = '%1'; document.body.appendChild(a);"
                                     " a.click(); 1")
                          .arg(target));
        QTest::qWait(800);
        QCOMPARE(f.view()->url(), before);
        QCOMPARE(f.view()->title(), QStringLiteral("Quiz Night"));
        QCOMPARE(evaluateInPage(f.view(), QStringLiteral("document.getElementById('question') !== null")),
                 QVariant(true));
        // Reload brings the same page again.
        QTest::mouseClick(f.page->reloadButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!f.page->loading(), 30000);
        QCOMPARE(f.view()->url(), before);
    }

    // A page that loops alert() holds neither the page nor the client: the
    // alerts show inside the page one at a time, the loop's are cut off,
    // confirm() and prompt() answer "Cancel", and Back leaves.
    void loopingAlerts()
    {
        PageFixture f(m_env, QStringLiteral("Quiz Night"), gameUrl());
        QVERIFY(f.loaded());
        InAppBrowser *browser = f.page->browser();
        QCOMPARE(evaluateInPage(f.view(), QStringLiteral("for (var i = 0; i < 300; ++i) alert('loop ' + i);"
                                                         "[confirm('sure?'), prompt('name?', 'x')].join(',')")),
                 QVariant(QStringLiteral("false,")));
        QTRY_VERIFY(browser->shownAlert());
        QCOMPARE(*browser->shownAlert(), QStringLiteral("loop 0"));
        QVERIFY(browser->dialogGate().suppressed());
        QVERIFY(QApplication::activeModalWidget() == nullptr);
        browser->closeAlert();
        QVERIFY(!browser->shownAlert());
        // A long loop (bounded, so the test's renderer ends): the page keeps
        // running it, and Back still leaves meanwhile.
        evaluateInPage(
            f.view(),
            QStringLiteral("setTimeout(function () { for (var i = 0; i < 10000; ++i) alert('again'); }, 0); 1"));
        QTest::qWait(300);
        QVERIFY(!browser->shownAlert());
        const int depth = f.nav->depth();
        QTest::mouseClick(f.page->backButton(), Qt::LeftButton);
        QTRY_COMPARE(f.nav->depth(), depth - 1);
    }

    // A first address the rule refuses is never requested.
    void refusedFirstAddress_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("local file") << "file:///etc/hostname";
        QTest::newRow("another scheme") << "yurntesk://user/bob";
        QTest::newRow("script") << "javascript:alert(1)";
        QTest::newRow("plain http elsewhere") << "http://example.com/app";
        QTest::newRow("https without host") << "https:///app";
        QTest::newRow("relative") << "/apps/1/index.html";
    }
    void refusedFirstAddress()
    {
        QFETCH(QString, url);
        PageFixture f(m_env, QStringLiteral("App"), url);
        QTRY_VERIFY(f.page->browser()->ready());
        QCOMPARE(f.page->browser()->error(),
                 std::optional<QString>(QString::fromLatin1(MiniAppScreen::kRefusedAddress)));
        QVERIFY(!f.page->browser()->hasView());
        QVERIFY(!f.view());
    }

private:
    QString gameUrl()
    {
        for (const DevApp &a : m_env.server().chat.apps) {
            if (a.type == QLatin1String("game"))
                return m_env.server().origin() + a.webAppUrl;
        }
        return {};
    }

    TestEnv m_env;
    MemorySecureStore m_store;
};

int main(int argc, char **argv)
{
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    QApplication app(argc, argv);
    MiniAppBrowserTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_mini_app_browser.moc"
