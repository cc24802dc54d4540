// The embedded browser in a real window system: the client's window that a
// page opens in stays the same native window (not destroyed and made anew,
// which flashes it and loses what the window manager set on it), and the
// page takes typed keys and clicks sent to that window, follows its size,
// and hands the keyboard back when it closes. Offscreen has no native
// windows to lose, so this runs under its own Xvfb (run_under_xvfb.sh).
#include "support/fixtures.h"
#include "support/test_env.h"
#include "support/web_view_script.h"
#include "support/test_needs.h"

#include "widgets/navigator.h"
#include "platform/secure_store.h"
#include "screens/mini_app_screen.h"
#include "widgets/in_app_browser.h"

#include <QApplication>
#include <QLineEdit>
#include <QToolButton>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWindow>

#include <memory>
#include <unistd.h>

namespace {
// Where an element of the page sits, in the coordinates of the window.
QPoint elementCentre(QWebEngineView *view, const QString &selector)
{
    const QVariantList box =
        evaluateInPage(view, QStringLiteral("var r = document.querySelector('%1').getBoundingClientRect();"
                                            "[Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]")
                                 .arg(selector))
            .toList();
    if (box.size() != 2)
        return {};
    return view->mapTo(view->window(), QPoint(box[0].toInt(), box[1].toInt()));
}

// Kinds of colour in a picture of the widget: a blank view has one.
int colourCount(QWidget *w)
{
    const QImage image = w->grab().toImage();
    QSet<QRgb> seen;
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7)
            seen.insert(image.pixel(x, y));
    return seen.size();
}
} // namespace

class BrowserWindowTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        SecureStore::setInstance(&m_store);
        m_env.server().seedDemo();
    }
    void cleanupTestCase() { SecureStore::setInstance(nullptr); }

    void pageInShownWindow()
    {
        NEED_OR_SKIP(QGuiApplication::platformName() == QLatin1String("xcb"),
                     QStringLiteral("an X server: run it through tests/x11/run_under_xvfb.sh (package xvfb)"));
        freshStart(m_env, m_store);
        SessionServices s;
        s.signIn(QStringLiteral("alice"));
        QString url;
        for (const DevApp &a : m_env.server().chat.apps) {
            if (a.name == QLatin1String("Trip Planner"))
                url = m_env.server().origin() + a.webAppUrl;
        }
        QVERIFY(!url.isEmpty());

        Navigator nav;
        auto *home = new QWidget;
        auto *homeField = new QLineEdit(home);
        nav.setRoot(home);
        nav.setWindowTitle(QStringLiteral("client window"));
        nav.resize(900, 700);
        nav.show();
        QVERIFY(QTest::qWaitForWindowExposed(&nav));
        nav.activateWindow();
        homeField->setFocus();
        QWindow *const window = nav.windowHandle();
        const WId id = nav.winId();
        QCOMPARE(window->surfaceType(), QSurface::RasterSurface);

        auto *page = new MiniAppScreen(&s.chat.apps(), QStringLiteral("Trip Planner"), url, 1, false);
        nav.open(page);
        QTRY_VERIFY_WITH_TIMEOUT(page->browser()->ready(), 30000);
        QVERIFY2(!page->browser()->error(), qPrintable(page->browser()->error().value_or(QString())));
        auto *view = page->findChild<QWebEngineView *>();
        QVERIFY(view);
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading() && view->title() == QLatin1String("Trip Planner"), 30000);
        // Drawn, in the window it opened in.
        QTRY_VERIFY_WITH_TIMEOUT(colourCount(view) > 3, 20000);
        QCOMPARE(nav.windowHandle(), window);
        QCOMPARE(nav.winId(), id);
        QCOMPARE(window->surfaceType(), QSurface::RasterSurface);
        QCOMPARE(nav.windowTitle(), QStringLiteral("client window"));

        // Keys and clicks go to the window, as the window system sends them.
        const QPoint field = elementCentre(view, QStringLiteral("#item"));
        QVERIFY(!field.isNull());
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, field);
        QTRY_COMPARE(evaluateInPage(view, QStringLiteral("document.activeElement.id")).toString(),
                     QStringLiteral("item"));
        for (const char c : QByteArrayLiteral("Map"))
            QTest::keyClick(window, c);
        QTRY_COMPARE(evaluateInPage(view, QStringLiteral("document.getElementById('item').value")).toString(),
                     QStringLiteral("Map"));
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, elementCentre(view, QStringLiteral("#add button")));
        QTRY_COMPARE(evaluateInPage(view, QStringLiteral("document.querySelectorAll('#items li').length")).toInt(), 3);
        QVERIFY(!homeField->text().contains(QLatin1String("Map")));

        // The page follows the window's size.
        nav.resize(480, 640);
        QTRY_COMPARE(evaluateInPage(view, QStringLiteral("window.innerWidth")).toInt(), view->width());
        QVERIFY(view->width() <= 480);
        QCOMPARE(nav.winId(), id);

        // Back: the keyboard is the client's again.
        QTest::mouseClick(page->backButton(), Qt::LeftButton);
        QTRY_COMPARE(nav.depth(), 1);
        QTRY_VERIFY(QApplication::focusWidget() && QApplication::focusWidget()->window() == &nav);
        QCOMPARE(QGuiApplication::focusWindow(), window);
        QCOMPARE(nav.winId(), id);
        s.store.close();
    }

private:
    TestEnv m_env;
    MemorySecureStore m_store;
};

int main(int argc, char **argv)
{
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    BrowserWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_browser_window.moc"
