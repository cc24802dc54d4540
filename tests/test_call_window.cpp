// The call side's desktop channel: what the client sends, and what this
// desktop's own host does with it (window layouts, bringing the window to the
// front, the call volume floor). Runs offscreen under ctest; under Xvfb too
// (QT_QPA_PLATFORM=xcb DISPLAY=:77), where a real window system answers.
#include "support/test_env.h"
#include "support/platform_fakes.h"

#include "app/root_gate.h"
#include "app/yurntesk_app.h"
#include "config/pref_keys.h"
#include "platform/call_output_volume.h"
#include "platform/desktop_host.h"
#include "platform/secure_store.h"
#include "providers/auth_provider.h"
#include "services/desktop_call_window.h"
#include "services/desktop_media_permission.h"

#include <QSignalSpy>
#include <QWidget>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace {
QString pageName(YurnTeskApp &app)
{
    QWidget *page = app.gate()->currentPage();
    return page ? page->objectName() : QString();
}

struct Sent {
    QString method;
    QVariantMap args;
};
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

    void clientSends_data()
    {
        QTest::addColumn<int>("request");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariantMap>("args");
        QTest::newRow("portrait call") << 0 << "enterCallLayout"
                                       << QVariantMap{{"width", 390.0}, {"height", 680.0}};
        QTest::newRow("screen share") << 1 << "enterScreenShareLayout" << QVariantMap{};
        QTest::newRow("leave") << 2 << "exitCallLayout" << QVariantMap{};
        QTest::newRow("front") << 3 << "activate" << QVariantMap{};
        QTest::newRow("floor kept") << 4 << "ensureCallOutputVolume" << QVariantMap{{"floor", 0.55}};
        QTest::newRow("floor above 1") << 5 << "ensureCallOutputVolume" << QVariantMap{{"floor", 1.0}};
        QTest::newRow("negative floor") << 6 << "ensureCallOutputVolume" << QVariantMap{{"floor", 0.0}};
        QTest::newRow("floor not a number") << 7 << "ensureCallOutputVolume" << QVariantMap{{"floor", 0.0}};
    }
    void clientSends()
    {
        QFETCH(int, request);
        QFETCH(QString, method);
        QFETCH(QVariantMap, args);
        QList<Sent> sent;
        DesktopHost::instance().setHandler([&](const QString &m, const QVariantMap &a) { sent.append({m, a}); });
        switch (request) {
        case 0: DesktopCallWindow::enterPortraitCallLayout(); break;
        case 1: DesktopCallWindow::enterScreenShareLayout(); break;
        case 2: DesktopCallWindow::exitPortraitCallLayout(); break;
        case 3: DesktopCallWindow::activate(); break;
        case 4: await(DesktopMediaPermission::ensureCallOutputAudible(0.55)); break;
        case 5: await(DesktopMediaPermission::ensureCallOutputAudible(1.7)); break;
        case 6: await(DesktopMediaPermission::ensureCallOutputAudible(-0.3)); break;
        case 7: await(DesktopMediaPermission::ensureCallOutputAudible(std::numeric_limits<double>::quiet_NaN())); break;
        }
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].method, method);
        QCOMPARE(sent[0].args, args);
    }

    void failingHostIsIgnored()
    {
        // No handler, then one that throws: the call side goes on.
        DesktopHost::instance().setHandler({});
        DesktopCallWindow::enterPortraitCallLayout();
        await(DesktopMediaPermission::ensureCallOutputAudible(0.4));
        DesktopHost::instance().setHandler([](const QString &, const QVariantMap &) {
            throw std::runtime_error("host gone");
        });
        DesktopCallWindow::exitPortraitCallLayout();
        DesktopCallWindow::activate();
        await(DesktopMediaPermission::ensureCallOutputAudible(0.4));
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

        DesktopCallWindow::enterPortraitCallLayout();
        QTRY_COMPARE(w->size(), QSize(390, 680));
        QTest::qWait(50); // nothing pulls it back once the layouts settle
        QCOMPARE(w->size(), QSize(390, 680));
        QVERIFY((w->geometry().center() - centre).manhattanLength() <= 2);

        DesktopCallWindow::enterScreenShareLayout();
        QTRY_COMPARE(w->size(), QSize(YurnTeskApp::kScreenShareWidth, YurnTeskApp::kScreenShareHeight));

        // Leaving restores the window from before the call, not the portrait one.
        DesktopCallWindow::exitPortraitCallLayout();
        QTRY_COMPARE(w->size(), before);
        QVERIFY((w->geometry().center() - centre).manhattanLength() <= 2);
        // The pages' own minimum holds again.
        w->resize(200, 200);
        QTest::qWait(20);
        QCOMPARE(w->size().width() > 200, signedIn);
        // Leaving twice is harmless.
        DesktopCallWindow::exitPortraitCallLayout();
    }

    void mainLayoutEndsACallLayout()
    {
        QWidget *w = m_app->window();
        DesktopCallWindow::enterPortraitCallLayout();
        QTRY_COMPARE(w->size(), QSize(390, 680));
        DesktopHost::instance().invoke(QStringLiteral("setWindowSize"),
                                       QVariantMap{{"width", 1000.0}, {"height", 700.0}, {"center", true}});
        QTRY_COMPARE(w->size(), QSize(1000, 700));
        DesktopCallWindow::exitPortraitCallLayout();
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

        DesktopCallWindow::activate();
        QTRY_VERIFY(!w->isMinimized());
        QVERIFY(w->isVisible());
        QTRY_VERIFY(w->isActiveWindow());
    }

    void outputFloorReachesTheCallAudio()
    {
        await(DesktopMediaPermission::ensureCallOutputAudible(0.55));
        QCOMPARE(CallOutputVolume::floor(), 0.55);
        await(DesktopMediaPermission::ensureCallOutputAudible(3.0));
        QCOMPARE(CallOutputVolume::floor(), 1.0);
        await(DesktopMediaPermission::ensureCallOutputAudible(0.4));
        QCOMPARE(CallOutputVolume::floor(), 0.4);
    }

private:
    TestEnv m_env;
    MemorySecureStore m_store;
    std::unique_ptr<YurnTeskApp> m_app;
};

QTEST_MAIN(CallWindowTest)
#include "test_call_window.moc"
