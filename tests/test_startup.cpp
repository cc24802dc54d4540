// Start-up: the time limits of the plug-in steps, the ringtone players they
// prepare, the profile-link parser, the UI text scale, the allocator's set-up,
// and the client process itself signed out: what it maps, and how a
// termination signal ends it.
#include "support/fixtures.h"
#include "support/test_env.h"

#include "app/yurntesk_app.h"
#include "platform/allocator.h"
#include "services/notifications/app_presence.h"
#include "links/deep_link_service.h"
#include "services/notifications/notification_service.h"
#include "services/media/media_cache_service.h"
#include "services/audio/ringtone_service.h"
#include "services/audio/voice_playback_controller.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoroTimer>

#include <cmath>
#include <coroutine>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {
// Suspends for ever: a step that never ends.
struct Never {
    // Not ready, so co_await goes on to await_suspend, which drops the handle; nothing is left
    // that could resume the coroutine.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const noexcept {}
};

QCoro::Task<void> hang()
{
    Never never;
    co_await never;
}

// The timer lives in the coroutine's frame and so outlasts the suspension. It has to be started
// before the co_await, because QCoro does not wait on an inactive timer.
QCoro::Task<void> pause(int ms)
{
    QTimer t;
    t.setSingleShot(true);
    t.start(ms);
    co_await t;
}

// Even with 0 ms the timer takes one turn of the event loop, so the exception comes out of a step
// already suspended, not out of the call that starts it.
QCoro::Task<void> failAfter(int ms)
{
    co_await pause(ms);
    throw std::runtime_error("step broke");
}

QCoro::Task<void> instant()
{
    co_return;
}

// Hands back a function rather than a task: a QCoro task runs as soon as it is called, so the step
// must not start before its limit does. A word not listed falls through to hang, which is how the
// "hang" row gets its step.
std::function<QCoro::Task<void>()> stepOf(const QString &kind)
{
    if (kind == QLatin1String("instant"))
        return instant;
    if (kind == QLatin1String("short"))
        return [] { return pause(20); };
    if (kind == QLatin1String("throws"))
        return [] { return failAfter(0); };
    if (kind == QLatin1String("slow"))
        return [] { return pause(400); };
    return hang;
}

// The co_return is not reached; it only gives the coroutine the value its return type asks for.
QCoro::Task<RingtoneService::Player> hangingPlayer(RingtoneService::Tone)
{
    Never never;
    co_await never;
    co_return RingtoneService::Player();
}

// 50 ms leaves a test time to stop or destroy the service while the player is being made, and is
// long enough to tell one wait from two.
QCoro::Task<RingtoneService::Player> slowPlayer(RingtoneService::Tone)
{
    co_await pause(50);
    co_return std::make_shared<RingtonePlayer>();
}
} // namespace

// Many checks here are timings on a real clock. Lower bounds sit a little under the expected wait,
// as timers may fire slightly early; several upper bounds sit below what the wrong path would
// take.
class TestStartup : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs after each test and each data row, so a slow factory or a sounding tone set on the
    // shared test service does not reach the next one.
    void cleanup()
    {
        testRingtones()->setPlayerFactory({});
        await(testRingtones()->stop());
    }

    void limitOfOneStep_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("limitMs");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("minMs");
        QTest::addColumn<int>("maxMs");
        QTest::newRow("ends at once") << "instant" << 100 << true << 0 << 80;
        QTest::newRow("ends within its limit") << "short" << 300 << true << 15 << 250;
        // The step breaks at once, and 250 is below the 300 ms limit, so the false has to come
        // from the exception and not from running out of time.
        QTest::newRow("fails") << "throws" << 300 << false << 0 << 250;
        QTest::newRow("never ends: abandoned at its limit") << "hang" << 120 << false << 110 << 600;
        // The step needs 400 ms. An answer before 350 can only come from the 60 ms limit.
        QTest::newRow("ends after its limit") << "slow" << 60 << false << 50 << 350;
        // A limit of 0 means wait as long as it takes: the floor of 350 shows that the 400 ms step
        // was waited for.
        QTest::newRow("no limit waits") << "slow" << 0 << true << 350 << 2000;
    }
    void limitOfOneStep()
    {
        QFETCH(QString, kind);
        QFETCH(int, limitMs);
        QFETCH(bool, ok);
        QFETCH(int, minMs);
        QFETCH(int, maxMs);
        QElapsedTimer clock;
        clock.start();
        // True means the step ended by itself, in time and without throwing. An exception must be
        // turned into false inside runWithLimit; if it escaped, await would throw here and the row
        // would fail.
        const bool result = await(YurnTeskApp::runWithLimit(stepOf(kind), limitMs));
        const qint64 took = clock.elapsed();
        QCOMPARE(result, ok);
        QVERIFY2(took >= minMs && took <= maxMs, qPrintable(QString::number(took)));
        // A step that ends late must not disturb anything afterwards.
        QTest::qWait(kind == QLatin1String("slow") ? 450 : 10);
    }

    void startUpGoesOnPastBrokenSteps()
    {
        QStringList ran;
        QList<StartupStep> steps;
        // Notes the name when a step is started, not when it ends, so abandoned steps count too.
        // The list is held by reference and has to outlive the steps.
        auto record = [&ran](const QString &name, std::function<QCoro::Task<void>()> inner) {
            return [&ran, name, inner]() {
                ran << name;
                return inner();
            };
        };
        // Names only: the limits are what this checks.
        steps.append({QStringLiteral("a"), record(QStringLiteral("throws"), stepOf(QStringLiteral("throws"))), 500});
        steps.append({QStringLiteral("b"), record(QStringLiteral("hangs"), hang), 100});
        steps.append({QStringLiteral("c"), record(QStringLiteral("late"), stepOf(QStringLiteral("slow"))), 50});
        // This one has no limit and comes last, so it is reached only if the failed, the hung and
        // the late step were each passed over.
        steps.append({QStringLiteral("d"), record(QStringLiteral("last"), instant), 0});
        QElapsedTimer clock;
        clock.start();
        await(YurnTeskApp::bootstrapPlugins(steps));
        QCOMPARE(ran, (QStringList{"throws", "hangs", "late", "last"}));
        // The steps run one after another: 100 ms for the hang plus 50 for the late one makes 150,
        // less 5 for early timers.
        QVERIFY(clock.elapsed() >= 145);
        QVERIFY(clock.elapsed() < 1500);
        QTest::qWait(450); // the late step ends unobserved
        QCOMPARE(ran.size(), 4);
    }

    void appStepsAndLimits()
    {
        TestEnv env;
        YurnTeskApp app;
        const QList<StartupStep> steps = app.pluginSteps();
        QCOMPARE(steps.size(), 3);
        // The steps are told apart by position alone. The second one prepares the ringtone
        // players, which the rest of this test relies on.
        QCOMPARE(steps.at(0).limitMs, 12000);
        QCOMPARE(steps.at(1).limitMs, 5000);
        QCOMPARE(steps.at(2).limitMs, 0);
        // A ringtone player that is never created holds up nothing but its
        // own step.
        app.context().ringtones->setPlayerFactory(hangingPlayer);
        // A copy with only the second limit shortened, so the test need not sit out the full 5000
        // ms; the other steps run as the app defines them.
        QList<StartupStep> quick = steps;
        quick[1].limitMs = 100;
        QElapsedTimer clock;
        clock.start();
        await(YurnTeskApp::bootstrapPlugins(quick));
        // At least 95 shows the hanging step was waited for; under 3000 shows that the 100 ms
        // limit ended it and not the app's own 5000.
        QVERIFY(clock.elapsed() >= 95);
        QVERIFY(clock.elapsed() < 3000);
        // Abandoning the step leaves no half-made player behind.
        QVERIFY(!app.context().ringtones->player(RingtoneService::Tone::ringtone));
    }

    // The client signed out at its sign-in screen: libcurl, and the libraries
    // it pulls in, come with the first request, not before. A desktop's
    // log-out (SIGTERM), Ctrl+C and a closed terminal end it as a quit does:
    // exit code 0, its private temporary folder removed.
    void signedOutClientProcess_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    void signedOutClientProcess()
    {
        QFETCH(int, signal);
        TestEnv env;
        // A fresh folder for each signal, passed on as TMPDIR, so the listing below sees only what
        // this client made. It is declared before the process and so is destroyed after it.
        QTemporaryDir tmp;
        QProcess client;
        QProcessEnvironment childEnv = QProcessEnvironment::systemEnvironment();
        childEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        childEnv.insert(QStringLiteral("TMPDIR"), tmp.path());
        childEnv.insert(QStringLiteral("YURNTESK_API_BASE"), env.server().apiBase());
        // No keyring to read a stored session from: a signed-out start.
        childEnv.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
        client.setProcessEnvironment(childEnv);
        // The client's error output goes straight to the test's own, where a failed start can be
        // read.
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.start(QStringLiteral(YURNTESK_CLIENT_PATH), QStringList());
        QVERIFY(client.waitForStarted(10000));
        const auto privateFolders = [&tmp] {
            return QDir(tmp.path()).entryList({QStringLiteral("yt_uploads_*")}, QDir::Dirs | QDir::NoDotAndDotDot);
        };
        // The signed-out steps make it, once the sign-in screen is chosen.
        QTRY_VERIFY_WITH_TIMEOUT(!privateFolders().isEmpty(), 20000);
        // Time for anything that loads just after the folder appears to show up in the map.
        QTest::qWait(500);
        QFile maps(QStringLiteral("/proc/%1/maps").arg(client.processId()));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QByteArray mapped = maps.readAll();
        // Finding Qt first proves the map was read and lists shared libraries; without that, the
        // missing libcurl would prove nothing.
        QVERIFY(mapped.contains("libQt6Core"));
        QVERIFY2(!mapped.contains("libcurl"), "libcurl is mapped at the sign-in screen");

        QCOMPARE(::kill(pid_t(client.processId()), signal), 0);
        QVERIFY(client.waitForFinished(20000));
        // A signal left to its default action would kill the process and be reported as CrashExit.
        // NormalExit shows the client handled it and left through its own exit path.
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
        // The test's temporary folder still exists here, so an empty list means the client removed
        // its own folder.
        QCOMPARE(privateFolders(), QStringList());
    }

    // Each client keeps its own services and presence.
    void twoClientsInOneProcess()
    {
        TestEnv env;
        {
            // The second client lives in an inner scope so that it goes first, and the last check
            // can see what its end did to the one that stays.
            YurnTeskApp first;
            {
                YurnTeskApp second;
                const AppContext &a = first.context();
                const AppContext &b = second.context();
                QVERIFY(a.presence && b.presence && a.presence != b.presence);
                QVERIFY(a.notifications && b.notifications && a.notifications != b.notifications);
                QVERIFY(a.deepLinks && b.deepLinks && a.deepLinks != b.deepLinks);
                QVERIFY(a.voicePlayback && b.voicePlayback && a.voicePlayback != b.voicePlayback);
                QVERIFY(a.mediaCache && b.mediaCache && a.mediaCache != b.mediaCache);
                QVERIFY(a.ringtones && b.ringtones && a.ringtones != b.ringtones);
                // The notification service has to consult the very presence object the context
                // hands out, not another of the same kind.
                QCOMPARE(&a.notifications->presence(), a.presence);
                // One change in each direction: conversation 4 set on the first must not show on
                // the second, and the second's foreground flag must not show on the first.
                a.notifications->setActiveConversation(4);
                b.presence->setUiInForeground(true);
                QCOMPARE(b.notifications->activeConversation(), std::nullopt);
                QVERIFY(!a.presence->uiInForeground());
            }
            QCOMPARE(first.context().notifications->activeConversation(), std::optional<qint64>(4));
        }
    }

    void prepareCreatesBothPlayers()
    {
        RingtoneService &tones = *testRingtones();
        tones.setPlayerFactory(slowPlayer);
        QElapsedTimer clock;
        clock.start();
        await(tones.prepare());
        // Side by side: one wait, not two.
        QVERIFY(clock.elapsed() < 95);
        for (auto tone : {RingtoneService::Tone::ringtone, RingtoneService::Tone::ringback}) {
            QVERIFY(tones.player(tone));
            QVERIFY(tones.player(tone)->looping());
            QVERIFY(!tones.player(tone)->playing());
        }
        const RingtoneService::Player before = tones.player(RingtoneService::Tone::ringtone);
        await(tones.prepare());
        // The same pointer as before: a second prepare keeps a player that is already there.
        QCOMPARE(tones.player(RingtoneService::Tone::ringtone), before);
    }

    void lastToneRequestWins()
    {
        RingtoneService &tones = *testRingtones();
        tones.setPlayerFactory(slowPlayer);
        // Stopped while its player is still being made: never plays.
        auto start = tones.startRingback();
        // The start has already run up to its wait for the 50 ms player, so this stop overtakes
        // it. The start is awaited afterwards so that its late end falls inside the test.
        await(tones.stop());
        await(std::move(start));
        RingtoneService::Player back = tones.player(RingtoneService::Tone::ringback);
        // Either outcome will do: the player was dropped, or it was kept but stays silent.
        QVERIFY(!back || !back->playing());

        await(tones.startRingback());
        back = tones.player(RingtoneService::Tone::ringback);
        QVERIFY(back && back->playing());
        QCOMPARE(back->volume(), 0.75);
        // The ringtone stops the ringback first.
        await(tones.startIncoming());
        // The test's own shared pointer keeps the ringback player alive, so it can still be asked
        // after the service has moved on.
        QVERIFY(!back->playing());
        const RingtoneService::Player ring = tones.player(RingtoneService::Tone::ringtone);
        QVERIFY(ring && ring->playing());
        QCOMPARE(ring->volume(), 0.9);
        QCOMPARE(ring->key(), QStringLiteral("sounds/ringtone.wav"));
        await(tones.stop());
        QVERIFY(!ring->playing());
        // Stop lets go of the ringtone player as well as silencing it, so the next start has to
        // make a new one. As the test still holds the old one, the new player cannot turn up at
        // the same address and look equal.
        QVERIFY(!tones.player(RingtoneService::Tone::ringtone));
        await(tones.startIncoming());
        QVERIFY(tones.player(RingtoneService::Tone::ringtone) != ring);
    }

    // A client that goes while its tone's player is still being made: the
    // start ends quietly and nothing of the gone service is touched.
    void tonesGoneWhileLoading()
    {
        auto tones = std::make_unique<RingtoneService>();
        tones->setPlayerFactory(slowPlayer);
        QCoro::Task<void> ringback = tones->startRingback();
        QCoro::Task<void> prepare = tones->prepare();
        // Both tasks are suspended inside the player factory at this point. They resume only in
        // the awaits below, when the service no longer exists, and must return without throwing.
        tones.reset();
        await(std::move(ringback));
        await(std::move(prepare));
    }

    void parseUsername_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("username"); // empty: none
        // With "user" or "u" as the host, the first path segment is the name, and it comes back in
        // lower case.
        QTest::newRow("user host") << "yurntesk://user/Sky_42"
                                   << "sky_42";
        QTest::newRow("u host, at sign") << "yurntesk://u/@moon"
                                         << "moon";
        QTest::newRow("no host") << "yurntesk:///river"
                                 << "river";
        // Under any other host the path has to carry the "user" part itself; "x" in its place
        // gives no name.
        QTest::newRow("other host, user path") << "yurntesk://open/user/ocean"
                                               << "ocean";
        QTest::newRow("other host, other path") << "yurntesk://open/x/ocean"
                                                << "";
        // A host alone is not taken for a name, even where it would be a valid one.
        QTest::newRow("host only") << "yurntesk://ocean"
                                   << "";
        QTest::newRow("case of scheme and host") << "YurnTesk://USER/Bob_1"
                                                 << "bob_1";
        // The empty segment counts as the first one and is not skipped, so there is no name.
        QTest::newRow("user host, empty first segment") << "yurntesk://user//bob_1"
                                                        << "";
        // Decoding comes before the at sign is dropped; the other way round, %40 would be left in
        // the name.
        QTest::newRow("percent-encoded at sign") << "yurntesk://u/%40moon"
                                                 << "moon";
        QTest::newRow("too short") << "yurntesk://u/ab"
                                   << "";
        // 33 letters are one example beyond the upper length, as "ab" is below the lower.
        QTest::newRow("too long") << ("yurntesk://u/" + QString(33, QLatin1Char('a'))) << "";
        QTest::newRow("bad character") << "yurntesk://u/bob-1"
                                       << "";
        QTest::newRow("reserved") << "yurntesk://u/admin"
                                  << "";
        // Web links count only on the site's own host, with or without www, as /name or /u/name.
        QTest::newRow("web") << "https://yurntesk.test/delta"
                             << "delta";
        QTest::newRow("web www u") << "https://www.yurntesk.test/u/delta"
                                   << "delta";
        QTest::newRow("web plain http, case") << "http://YurnTesk.Test/Delta"
                                              << "delta";
        // The "user" path works for the app's own scheme but not on the web.
        QTest::newRow("web user path") << "https://yurntesk.test/user/delta"
                                       << "";
        QTest::newRow("web reserved") << "https://yurntesk.test/about"
                                      << "";
        QTest::newRow("web three segments") << "https://yurntesk.test/u/delta/x"
                                            << "";
        QTest::newRow("web other host") << "https://other.test/delta"
                                        << "";
        // The host ends in the site's name without a dot before it, so comparing only the end of
        // the host would let it through.
        QTest::newRow("web look-alike host") << "https://evilyurntesk.test/delta"
                                             << "";
        QTest::newRow("other scheme") << "ftp://yurntesk.test/delta"
                                      << "";
        QTest::newRow("not a link") << "-v2"
                                    << "";
    }
    void parseUsername()
    {
        QFETCH(QString, link);
        QFETCH(QString, username);
        const std::optional<QString> got = DeepLinkService::parseUsername(QUrl(link), QStringLiteral("yurntesk.test"));
        // No result is read as an empty string, which is how the rows write "none".
        QCOMPARE(got.value_or(QString()), username);
    }

    void textScaleClamp_data()
    {
        QTest::addColumn<double>("platform"); // NaN stands for none
        QTest::addColumn<double>("scale");
        const double none = std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("none") << none << 1.0;
        QTest::newRow("0.8") << 0.8 << 1.0;
        QTest::newRow("1.0") << 1.0 << 1.0;
        QTest::newRow("1.1") << 1.1 << 1.1;
        QTest::newRow("1.2") << 1.2 << 1.2;
        // The scale is kept between 1.0 and 1.2: 2.0 comes down to 1.2, and 0.8 goes up to 1.0.
        QTest::newRow("2.0") << 2.0 << 1.2;
        QTest::newRow("zero") << 0.0 << 1.0;
        QTest::newRow("negative") << -1.5 << 1.0;
        // Infinity is treated as no usable value and gives 1.0, not the upper end of 1.2.
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << 1.0;
    }
    void textScaleClamp()
    {
        QFETCH(double, platform);
        QFETCH(double, scale);
        const std::optional<double> given = std::isnan(platform) ? std::nullopt : std::optional<double>(platform);
        QCOMPARE(TextScale::clamp(given), scale);
    }

    void textScaleApplies()
    {
        auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
        QVERIFY(app);
        // The font and style sheet belong to the whole application, so both are kept and put back
        // at the end for the tests that follow.
        const QFont oldFont = QApplication::font();
        const QString oldCss = app->styleSheet();
        QFont base = oldFont;
        base.setPixelSize(14);
        QApplication::setFont(base);
        app->setStyleSheet(QStringLiteral("QPushButton { font-size: 16px; } QLabel{font-size:10px;padding: 4px}"));

        TextScale::apply(*app, TextScale::clamp(2.0));
        // 14 × 1.2 is 16.8, rounded to 17. In the style sheet 16px becomes 19 (19.2) and 10px
        // becomes 12, while the padding keeps its 4px since only font sizes are scaled.
        QCOMPARE(QApplication::font().pixelSize(), 17);
        QCOMPARE(app->styleSheet(),
                 QStringLiteral("QPushButton { font-size: 19px; } QLabel{font-size: 12px;padding: 4px}"));
        TextScale::apply(*app, TextScale::clamp(0.8)); // 1.0: left as it is
        QCOMPARE(QApplication::font().pixelSize(), 17);

        QApplication::setFont(oldFont);
        app->setStyleSheet(oldCss);
    }

    // Left to itself, glibc moves its map threshold up to the size of each
    // big block freed; from then on, blocks below that size stay in the
    // arenas, and a worker's arena kept a long list's pages for good.
    void bigFreeLeavesTheMapThreshold()
    {
#if defined(__GLIBC__)
        // Has to come before the big block is freed, as that free is what would move the
        // threshold.
        tuneAllocator();
        // 8 MiB is well over glibc's default threshold of 128 KiB, so the block is mapped, and
        // under the 64-bit ceiling of 32 MiB, so freeing it could raise the threshold.
        const size_t bigBytes = size_t(8) << 20;
        void *big = std::malloc(bigBytes);
        QVERIFY(big);
        std::memset(big, 1, bigBytes);
        std::free(big);
        // hblks counts the blocks mapped at this moment; it is read after the free so that the big
        // block is not among them.
        const size_t mappedBefore = mallinfo2().hblks;
        // 768 KiB lies between the default threshold and 8 MiB. It gets its own mapping only if
        // the threshold stayed low; had it risen to 8 MiB, the block would come from an arena and
        // the count would not move.
        void *mid = std::malloc(size_t(768) << 10);
        QVERIFY(mid);
        // Read before the free, which would unmap the block and take the count back down.
        const size_t mappedAfter = mallinfo2().hblks;
        std::free(mid);
        QCOMPARE(mappedAfter, mappedBefore + 1);
#else
        QSKIP("glibc's allocator only");
#endif
    }
};

// The text scale test needs a full QApplication for its font and style sheet, so a main without a
// GUI would not do.
QTEST_MAIN(TestStartup)
#include "test_startup.moc"
