// The window requests on the client's own window: call and share layouts,
// plain sizes, bringing the window to the front, the call volume floor. Runs offscreen under ctest; under Xvfb too
// (QT_QPA_PLATFORM=xcb DISPLAY=:77), where a real window system answers.
#include "support/test_env.h"
#include "support/platform_fakes.h"

#include "app/app_window_host.h"
#include "app/root_gate.h"
#include "app/yurntesk_app.h"
#include "config/pref_keys.h"
#include "platform/call_output_volume.h"
#include "platform/secure_store.h"
#include "providers/auth_provider.h"

#include <QSignalSpy>
#include <QWidget>

#include <cmath>
#include <limits>
#include <memory>

namespace {
QString pageName(YurnTeskApp &app)
{
    QWidget *page = app.gate()->currentPage();
    return page ? page->objectName() : QString();
}

} // namespace

class CallWindowTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { m_env.server().seedDemo(); }

    void init()
    {
        m_store.clear();
        SecureStore::setInstance(&m_store);
        m_env.prefs().remove(PrefKeys::cachedUserJson);
        m_app = std::make_unique<YurnTeskApp>();
        m_app->window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_app->window()));
    }
    void cleanup()
    {
        m_app.reset();
        QTest::qWait(20);
        SecureStore::setInstance(nullptr);
    }

    // A call layout keeps the window's centre, moved back onto the screen
    // where it would stick out.
    void keepCentre_data()
    {
        QTest::addColumn<QPoint>("centre");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QRect>("placed");
        const QRect screen(0, 0, 1920, 1080);
        QTest::newRow("inside") << QPoint(960, 540) << QSize(390, 680) << screen << QRect(766, 201, 390, 680);
        QTest::newRow("off the left") << QPoint(50, 540) << QSize(390, 680) << screen << QRect(0, 201, 390, 680);
        QTest::newRow("off the right") << QPoint(1900, 540) << QSize(390, 680) << screen << QRect(1530, 201, 390, 680);
        QTest::newRow("off the top") << QPoint(960, 100) << QSize(390, 680) << screen << QRect(766, 0, 390, 680);
        QTest::newRow("off the bottom") << QPoint(960, 1000) << QSize(390, 680) << screen << QRect(766, 400, 390, 680);
        QTest::newRow("screen beside the first")
            << QPoint(1930, 540) << QSize(960, 640) << QRect(1920, 0, 1280, 1024) << QRect(1920, 221, 960, 640);
        QTest::newRow("larger than the screen")
            << QPoint(400, 300) << QSize(960, 640) << QRect(0, 0, 800, 600) << QRect(0, 0, 960, 640);
        QTest::newRow("no screen") << QPoint(100, 100) << QSize(390, 680) << QRect() << QRect(-94, -239, 390, 680);
    }
    void keepCentre()
    {
        QFETCH(QPoint, centre);
        QFETCH(QSize, size);
        QFETCH(QRect, area);
        QFETCH(QRect, placed);
        QCOMPARE(WindowGeometry::keepCentre(centre, size, area), placed);
    }

    void layoutsOverEachPage_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QSize>("before");
        QTest::newRow("over the login page") << false << QSize(480, 700);
        // The home page is wider than the call window by its own minimum.
        QTest::newRow("over the home page") << true << QSize(1000, 700);
    }
    void layoutsOverEachPage()
    {
        QFETCH(bool, signedIn);
        QFETCH(QSize, before);
        QSignalSpy done(m_app->gate(), &RootGate::statusActionsDone);
        m_app->start();
        if (signedIn) {
            const QString login = QStringLiteral("alice");
            const QString password = QString::fromLatin1(DevService::kDemoPassword);
            QVERIFY(await(m_app->context().auth->login(login, password)));
            QTRY_COMPARE(pageName(*m_app), QStringLiteral("conversationsScreen"));
        } else {
            QTRY_COMPARE(pageName(*m_app), QStringLiteral("loginScreen"));
        }
        // The gate's own layout request comes after the page: wait for it.
        const AuthStatus status = signedIn ? AuthStatus::authenticated : AuthStatus::unauthenticated;
        QTRY_VERIFY(!done.isEmpty() && done.last().first().value<AuthStatus>() == status);
        QWidget *w = m_app->window();
        QTRY_COMPARE(w->size(), before);
        const QPoint centre = w->geometry().center();

        WindowHost *host = m_app->windowHost();
        host->enterCallLayout();
        QTRY_COMPARE(w->size(), QSize(390, 680));
        QTest::qWait(50); // nothing pulls it back once the layouts settle
        QCOMPARE(w->size(), QSize(390, 680));
        QVERIFY((w->geometry().center() - centre).manhattanLength() <= 2);
        // Made smaller by hand, the window keeps the call page whole.
        w->resize(100, 100);
        QTest::qWait(20);
        QVERIFY2(w->width() >= 280 && w->height() >= 420,
                 qPrintable(QStringLiteral("%1x%2").arg(w->width()).arg(w->height())));
        w->resize(390, 680);

        host->enterShareLayout();
        QTRY_COMPARE(w->size(), QSize(960, 640));

        // Leaving restores the window from before the call, not the portrait one.
        host->exitCallLayout();
        QTRY_COMPARE(w->size(), before);
        QVERIFY((w->geometry().center() - centre).manhattanLength() <= 2);
        // The pages' own minimum holds again.
        w->resize(200, 200);
        QTest::qWait(20);
        QCOMPARE(w->size().width() > 200, signedIn);
        // Leaving twice is harmless.
        host->exitCallLayout();
        QCOMPARE(w->size().width() > 200, signedIn);
    }

    void mainLayoutEndsACallLayout()
    {
        QWidget *w = m_app->window();
        AppWindowHost *host = m_app->windowHost();
        host->enterCallLayout();
        QTRY_COMPARE(w->size(), QSize(390, 680));
        QVERIFY(host->inCallLayout());
        host->setSize(WindowSizes::main);
        QTRY_COMPARE(w->size(), QSize(1000, 700));
        QVERIFY(!host->inCallLayout());
        host->exitCallLayout();
        QTest::qWait(20);
        QCOMPARE(w->size(), QSize(1000, 700));
    }

    void activateBringsTheWindowForward()
    {
        QWidget *w = m_app->window();
        QWidget other;
        other.resize(200, 200);
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        w->showMinimized();
        QTest::qWait(50);

        m_app->windowHost()->activate();
        QTRY_VERIFY(!w->isMinimized());
        QVERIFY(w->isVisible());
        QTRY_VERIFY(w->isActiveWindow());
    }

    // The floor is clamped to 0..1 on its way to the call's playback.
    void outputFloorReachesTheCallAudio_data()
    {
        QTest::addColumn<double>("asked");
        QTest::addColumn<double>("floor");
        QTest::newRow("kept") << 0.55 << 0.55;
        QTest::newRow("above 1") << 1.7 << 1.0;
        QTest::newRow("negative") << -0.3 << 0.0;
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << 0.0;
    }
    void outputFloorReachesTheCallAudio()
    {
        QFETCH(double, asked);
        QFETCH(double, floor);
        QList<double> heard;
        const int listener = CallOutputVolume::addListener([&](double f) { heard.append(f); });
        m_app->windowHost()->ensureCallOutputVolume(asked);
        CallOutputVolume::removeListener(listener);
        QCOMPARE(heard, QList<double>{floor});
        QCOMPARE(CallOutputVolume::floor(), floor);
        CallOutputVolume::setFloor(0.0);
    }

private:
    TestEnv m_env;
    MemorySecureStore m_store;
    std::unique_ptr<YurnTeskApp> m_app;
};

QTEST_MAIN(CallWindowTest)
#include "test_call_window.moc"
