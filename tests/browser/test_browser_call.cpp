// Calls between this client's call side (the headless call peer: the
// client's CallProvider and controller on the GStreamer engine) and a
// standard WebRTC peer: headless Chromium with fake devices, running a page
// of ours that signs in to the devserver as the other user and speaks the
// call signals over the same routes. The browser's getStats() is read over
// the DevTools protocol; what the desktop plays is read from the monitor of
// a private PulseAudio's null sink, where the browser's continuous tone must
// stay at its level. Runs in a network namespace of its own
// (run_in_netns.sh): nothing leaves the machine.
#include "support/peer_process.h"
#include "support/played_level.h"
#include "support/pulse_daemon.h"
#include "support/test_env.h"
#include "support/test_needs.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWebSocket>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#ifndef YURNTESK_CALL_PEER_PATH
#define YURNTESK_CALL_PEER_PATH ""
#endif
#ifndef YURNTESK_CALL_PAGE_PATH
#define YURNTESK_CALL_PAGE_PATH ""
#endif

namespace {
const QString kPassword = QString::fromLatin1(DevService::kDemoPassword);

// Ends a child the way it cleans up after itself (its sockets, locks and
// temporary files), and only then outright.
void endGently(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// Headless Chromium, driven over the DevTools protocol; each call has a page
// (a tab) of its own. Its profile, its temporary files and its runtime
// folder are in one folder of the test's, so nothing of it stays behind.
class Browser {
public:
    ~Browser() { stop(); }

    bool start(QString *why)
    {
        const QString exe = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (exe.isEmpty()) {
            *why = QStringLiteral("chromium (the Debian package)");
            return false;
        }
        const QString profile = m_dir.filePath(QStringLiteral("profile"));
        const QString tmp = m_dir.filePath(QStringLiteral("tmp"));
        const QString runtime = m_dir.filePath(QStringLiteral("run"));
        for (const QString &dir : {profile, tmp, runtime})
            QDir().mkpath(dir);
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QStringList args{
            QStringLiteral("--headless"), QStringLiteral("--use-fake-device-for-media-stream"),
            QStringLiteral("--use-fake-ui-for-media-stream"), QStringLiteral("--disable-background-networking"),
            QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
            QStringLiteral("--no-first-run"), QStringLiteral("--disable-quic"),
            // Calls in tabs side by side: none is slowed as hidden.
            QStringLiteral("--disable-background-timer-throttling"), QStringLiteral("--disable-renderer-backgrounding"),
            QStringLiteral("--disable-backgrounding-occluded-windows"),
            QStringLiteral("--autoplay-policy=no-user-gesture-required"), QStringLiteral("--user-data-dir=") + profile,
            QStringLiteral("--remote-debugging-address=127.0.0.1"), QStringLiteral("--remote-debugging-port=0"),
            QStringLiteral("about:blank")};
        if (geteuid() == 0)
            args.prepend(QStringLiteral("--no-sandbox"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The browser plays nothing into the desktop's sound server.
        env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:/nonexistent"));
        env.remove(QStringLiteral("PULSE_RUNTIME_PATH"));
        env.insert(QStringLiteral("HOME"), profile);
        env.insert(QStringLiteral("TMPDIR"), tmp);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(m_dir.filePath(QStringLiteral("chromium.log")));
        // A test that dies takes the browser with it, letting it clean up.
        m_process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process.start(exe, args);
        if (!m_process.waitForStarted(10000)) {
            *why = QStringLiteral("chromium did not start: ") + m_process.errorString();
            return false;
        }
        const QString portFile = profile + QStringLiteral("/DevToolsActivePort");
        QStringList lines;
        for (int i = 0; i < 300 && lines.size() < 2; ++i) {
            QTest::qWait(50);
            QFile f(portFile);
            if (f.open(QIODevice::ReadOnly))
                lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        }
        if (lines.size() < 2) {
            *why = QStringLiteral("chromium opened no DevTools port");
            return false;
        }
        m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(lines.at(0), lines.at(1))));
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, &m_socket, [this](const QString &text) {
            const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
            if (o.contains(QStringLiteral("id")))
                m_replies.insert(o.value(QStringLiteral("id")).toInt(), o);
        });
        for (int i = 0; i < 200 && m_socket.state() != QAbstractSocket::ConnectedState; ++i)
            QTest::qWait(50);
        if (m_socket.state() != QAbstractSocket::ConnectedState) {
            *why = QStringLiteral("DevTools did not connect");
            return false;
        }
        return true;
    }

    // Closes the browser as a user would, so that it removes what it made.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        if (m_socket.state() == QAbstractSocket::ConnectedState)
            command(QStringLiteral("Browser.close"), {}, {}, 3000);
        if (!m_process.waitForFinished(10000))
            endGently(m_process);
    }

    // A DevTools command's result (in a page's session when one is named);
    // the event loop runs meanwhile (the devserver lives on it).
    QJsonObject command(const QString &method, const QJsonObject &params, const QString &session, int timeoutMs = 15000,
                        QString *error = nullptr)
    {
        const int id = ++m_nextId;
        QJsonObject message{
            {QStringLiteral("id"), id}, {QStringLiteral("method"), method}, {QStringLiteral("params"), params}};
        if (!session.isEmpty())
            message.insert(QStringLiteral("sessionId"), session);
        m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
        QElapsedTimer clock;
        clock.start();
        while (!m_replies.contains(id) && clock.elapsed() < timeoutMs)
            QTest::qWait(10);
        const QJsonObject reply = m_replies.take(id);
        if (error && reply.contains(QStringLiteral("error")))
            *error = QString::fromUtf8(QJsonDocument(reply.value(QStringLiteral("error")).toObject()).toJson());
        return reply.value(QStringLiteral("result")).toObject();
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QWebSocket m_socket;
    QHash<int, QJsonObject> m_replies;
    int m_nextId = 0;
};

// One tab of the browser with the call page.
class Page {
public:
    explicit Page(Browser &browser) : m_browser(browser) {}
    ~Page()
    {
        if (!m_target.isEmpty())
            m_browser.command(QStringLiteral("Target.closeTarget"), {{QStringLiteral("targetId"), m_target}}, {}, 5000);
    }

    bool open(const QString &url, QString *why)
    {
        const QJsonObject target =
            m_browser.command(QStringLiteral("Target.createTarget"), {{QStringLiteral("url"), url}}, {});
        m_target = target.value(QStringLiteral("targetId")).toString();
        const QJsonObject attached =
            m_browser.command(QStringLiteral("Target.attachToTarget"),
                              {{QStringLiteral("targetId"), m_target}, {QStringLiteral("flatten"), true}}, {});
        m_session = attached.value(QStringLiteral("sessionId")).toString();
        if (m_session.isEmpty()) {
            *why = QStringLiteral("no DevTools session for the page");
            return false;
        }
        // The page has loaded once its script defined the call page.
        for (int i = 0; i < 200; ++i) {
            if (evaluate(QStringLiteral("typeof window.callPage")).toString() == QLatin1String("object"))
                return true;
            QTest::qWait(50);
        }
        *why = QStringLiteral("the call page did not load");
        return false;
    }

    // The value of a script in the page, awaited when it is a promise;
    // undefined when it threw (lastError says why).
    QJsonValue evaluate(const QString &script, int timeoutMs = 15000)
    {
        m_lastError.clear();
        const QJsonObject result = m_browser.command(QStringLiteral("Runtime.evaluate"),
                                                     {{QStringLiteral("expression"), script},
                                                      {QStringLiteral("awaitPromise"), true},
                                                      {QStringLiteral("returnByValue"), true}},
                                                     m_session, timeoutMs, &m_lastError);
        if (result.contains(QStringLiteral("exceptionDetails"))) {
            m_lastError =
                QString::fromUtf8(QJsonDocument(result.value(QStringLiteral("exceptionDetails")).toObject()).toJson());
            return QJsonValue::Undefined;
        }
        return result.value(QStringLiteral("result")).toObject().value(QStringLiteral("value"));
    }

    QJsonObject stats() { return evaluate(QStringLiteral("callPage.stats()"), 5000).toObject(); }
    QString lastError() const { return m_lastError; }

private:
    Browser &m_browser;
    QString m_target;
    QString m_session;
    QString m_lastError;
};

double number(const QJsonObject &stats, const char *group, const char *kind, const char *field)
{
    return stats.value(QLatin1String(group))
        .toObject()
        .value(QLatin1String(kind))
        .toObject()
        .value(QLatin1String(field))
        .toDouble();
}

QString statsText(const QJsonObject &s)
{
    return QStringLiteral("browser: in audio %1 pkts, in video %2 pkts %3 frames %4x%5, out audio %6, out video %7, "
                          "remote-inbound audio RTT measurements %8 video %9, state %10")
        .arg(number(s, "inbound", "audio", "packets"))
        .arg(number(s, "inbound", "video", "packets"))
        .arg(number(s, "inbound", "video", "frames"))
        .arg(number(s, "inbound", "video", "width"))
        .arg(number(s, "inbound", "video", "height"))
        .arg(number(s, "outbound", "audio", "packets"))
        .arg(number(s, "outbound", "video", "packets"))
        .arg(number(s, "remoteInbound", "audio", "rttCount"))
        .arg(number(s, "remoteInbound", "video", "rttCount"))
        .arg(s.value(QStringLiteral("state")).toString());
}

// Receiver reports of the desktop on what the browser sends reached the
// browser between the two readings: full ones, answering its own sender
// reports (each gives a round-trip time).
bool reportsRose(const QJsonObject &first, const QJsonObject &last, const char *kind)
{
    return number(last, "remoteInbound", kind, "rttCount") > number(first, "remoteInbound", kind, "rttCount");
}

// A browser sends its sender report on a voice stream every 5 s or so (on
// video every second), and a round-trip time comes only from a receiver
// report that answers one, so a call that has just connected may have had
// none on its voice yet. The browser is read again, for a few seconds more,
// until the reports on each kind rose; returns the last reading.
QJsonObject awaitReports(const std::function<QJsonObject()> &read, const QJsonObject &first, QJsonObject last,
                         const QList<const char *> &kinds)
{
    QElapsedTimer clock;
    clock.start();
    auto rose = [&] {
        return std::all_of(kinds.begin(), kinds.end(),
                           [&](const char *kind) { return reportsRose(first, last, kind); });
    };
    while (!rose() && clock.elapsed() < 9000) {
        QTest::qWait(250);
        last = read();
    }
    return last;
}

QString pageLog(const QJsonObject &stats)
{
    QStringList lines;
    for (const QJsonValue &v : stats.value(QStringLiteral("log")).toArray())
        lines.append(v.toString());
    return QStringLiteral("page:\n  ") + lines.join(QStringLiteral("\n  "));
}

QString js(const QString &text)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

// The m-lines of a description of the desktop that send must each name the
// sender's SSRC with its msid and cname: a browser binds media it cannot
// bind by MID only through them. Empty when they do, else what is missing.
QString unnamedSenders(const QString &sdp)
{
    QStringList missing;
    const QStringList sections = sdp.split(QStringLiteral("\r\nm="));
    for (qsizetype i = 1; i < sections.size(); ++i) {
        const QString &m = sections.at(i);
        const QString kind = m.section(QLatin1Char(' '), 0, 0);
        const bool sends = m.contains(QLatin1String("a=sendrecv")) || m.contains(QLatin1String("a=sendonly"));
        if (!sends || m.startsWith(kind + QStringLiteral(" 0 ")))
            continue;
        static const QRegularExpression msid(QStringLiteral("a=ssrc:(\\d+) msid:"));
        const QRegularExpressionMatch named = msid.match(m);
        if (!named.hasMatch() || !m.contains(QStringLiteral("a=ssrc:%1 cname:").arg(named.captured(1))))
            missing << kind;
    }
    return missing.isEmpty() ? QString() : QStringLiteral("no a=ssrc msid/cname for ") + missing.join(", ");
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QTest::qWait(50);
    }
    return true;
}

// How the browser and the desktop meet in a call.
struct Plan {
    bool desktopCalls = false;
    QStringList order; // the browser's offer, when it calls
    bool video = false;
    bool otherPayloadTypes = false;
    QString adds; // "camera" or "screen": the browser adds it once connected
};

// One call: the browser's tab, the desktop's call peer with a sound server
// of its own (calls run side by side, and each one's played level is its
// own), two fresh users and their chat.
struct Leg {
    std::unique_ptr<Page> page;
    PulseDaemon pulse;
    PlayedLevel level;
    std::unique_ptr<PeerProcess> desktop;
    QString desktopLogin;
    qint64 browserUser = 0;
    qint64 chat = 0;
    int acceptAfterMs = 0;
    QJsonObject first, last;
    QJsonObject reported; // the reading the receiver reports are checked on
    PlayedLevel::Check played;
    QStringList faults;

    void fault(const QString &what) { faults << what; }
    bool connected() const
    {
        return desktop->has("phase", "CallPhase.connected")
               && page->stats().value("state").toString() == QLatin1String("connected");
    }
};
} // namespace

Q_DECLARE_METATYPE(Plan)

class BrowserCallTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        NEED_OR_SKIP(!QString::fromUtf8(YURNTESK_CALL_PEER_PATH).isEmpty(),
                     QStringLiteral("the call peer (not built)"));
        NEED_OR_SKIP(!QStandardPaths::findExecutable(QStringLiteral("chromium")).isEmpty(),
                     QStringLiteral("chromium (the Debian package, for the browser-peer call test)"));
        QString why;
        NEED_OR_SKIP(m_pulse.start(&why), QStringLiteral("PulseAudio for the call: ") + why);
        m_pulse.stop();
        qputenv("GST_REGISTRY", m_registry.filePath(QStringLiteral("registry.bin")).toLocal8Bit());
        QFile page(QString::fromUtf8(YURNTESK_CALL_PAGE_PATH));
        QVERIFY2(page.open(QIODevice::ReadOnly), qPrintable(page.fileName()));
        const QByteArray html = page.readAll();
        m_env.server().http().route("GET", QStringLiteral("/call-page"),
                                    [html](DevRequest &) { return DevResponse::bytes(html, "text/html"); });
        QVERIFY2(m_browser.start(&why), qPrintable(why));
    }

    void cleanupTestCase() { m_browser.stop(); }

    void call_data()
    {
        QTest::addColumn<Plan>("plan");
        QTest::addColumn<int>("calls");
        // The browser's calls are the ones a browser's timing broke: each
        // case is ten calls, accepted after 0 to 2.7 s of ringing.
        const int n = 10;
        QTest::newRow("desktop calls, voice") << Plan{true, {}, false, false, {}} << 1;
        QTest::newRow("desktop calls, video") << Plan{true, {}, true, false, {}} << 1;
        QTest::newRow("browser calls, voice (audio-only offer)") << Plan{false, {"audio"}, false, false, {}} << n;
        QTest::newRow("browser calls, video, audio first") << Plan{false, {"audio", "video"}, true, false, {}} << n;
        QTest::newRow("browser calls, video, video first") << Plan{false, {"video", "audio"}, true, false, {}} << n;
        QTest::newRow("browser calls, payload types 121/122") << Plan{false, {"audio", "video"}, true, true, {}} << n;
        QTest::newRow("browser calls, voice, adds its camera") << Plan{false, {"audio"}, false, false, "camera"} << n;
        QTest::newRow("browser calls, voice, adds a screen") << Plan{false, {"audio"}, false, false, "screen"} << n;
    }

    // Media both ways for several seconds, the browser's receiver reports
    // rising, and the browser's tone at a steady level at the desktop's
    // speaker, in every call.
    void call()
    {
        QFETCH(Plan, plan);
        QFETCH(int, calls);
        // Five calls at a time keep a case's ten under half a minute.
        const int parallel = qEnvironmentVariableIsSet("YURNTESK_TEST_PARALLEL_CALLS")
                                 ? std::max(1, qEnvironmentVariableIntValue("YURNTESK_TEST_PARALLEL_CALLS"))
                                 : 5;
        QStringList failed;
        double audioPackets = 0, audioReports = 0, videoReports = 0;
        int done = 0;
        while (done < calls && !QTest::currentTestFailed()) {
            std::vector<std::unique_ptr<Leg>> legs;
            for (int i = 0; i < std::min(parallel, calls - done); ++i) {
                std::unique_ptr<Leg> leg = newLeg();
                if (!leg)
                    return;
                leg->acceptAfterMs = (done + i) * 300;
                legs.push_back(std::move(leg));
            }
            runCalls(legs, plan);
            for (const std::unique_ptr<Leg> &leg : legs) {
                ++done;
                audioPackets += number(leg->last, "inbound", "audio", "packets");
                audioReports += number(leg->reported, "remoteInbound", "audio", "rttCount");
                videoReports += number(leg->reported, "remoteInbound", "video", "rttCount");
                if (!leg->faults.isEmpty())
                    failed << QStringLiteral("call %1 (accepted after %2 ms): %3\n%4")
                                  .arg(done)
                                  .arg(leg->acceptAfterMs)
                                  .arg(leg->faults.join(QStringLiteral("; ")), leg->desktop->log());
            }
        }
        qInfo().noquote() << QTest::currentDataTag() << "|" << done - failed.size() << "of" << done
                          << "calls heard both ways | browser received" << audioPackets
                          << "audio packets in all; receiver reports with RTT: audio" << audioReports << "video"
                          << videoReports;
        QVERIFY2(failed.isEmpty(), qPrintable(failed.join(QStringLiteral("\n\n")).left(20000)));
    }

    // A share from the desktop in a voice and in a video call reaches the
    // browser as screen-sized frames, while the voice goes on both ways.
    // In a voice call the share brings the call's first video m-line: a new
    // offer of the desktop, in either role, that the browser answers.
    void share_data()
    {
        QTest::addColumn<bool>("video");
        QTest::addColumn<bool>("desktopCalls");
        QTest::newRow("voice call") << false << true;
        QTest::newRow("video call") << true << true;
        QTest::newRow("voice call the browser placed") << false << false;
    }
    void share()
    {
        QFETCH(bool, video);
        QFETCH(bool, desktopCalls);
        Xvfb x;
        NEED_OR_SKIP(x.start(), QStringLiteral("Xvfb (xvfb) for the screen share"));
        std::unique_ptr<Leg> leg = newLeg();
        if (!leg)
            return;
        Leg &s = *leg;
        const QStringList env = desktopEnv(s, {QStringLiteral("DISPLAY=") + x.display()});
        if (desktopCalls) {
            QStringList args = callArgs(s, 12000);
            args << "--share-after-ms"
                 << "2000";
            if (video)
                args << "--video";
            s.desktop->start(s_api(), args, env);
            QTRY_VERIFY2_WITH_TIMEOUT(s.page->evaluate("callPage.held !== null").toBool(), qPrintable(s.desktop->log()),
                                      15000);
            QVERIFY2(s.page->evaluate("callPage.answer()").isString(), qPrintable(s.page->lastError()));
        } else {
            s.desktop->start(
                s_api(), {"--login", s.desktopLogin, "--password", kPassword, "--answer", "--share-after-ms", "2000"},
                env);
            QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("polling"), qPrintable(s.desktop->log()), 10000);
            const QString order = video ? QStringLiteral("['audio', 'video']") : QStringLiteral("['audio']");
            QVERIFY2(s.page->evaluate(QStringLiteral("callPage.call(%1, %2, null)").arg(s.chat).arg(order)).isString(),
                     qPrintable(s.page->lastError()));
        }
        QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("sharing", "on"), qPrintable(s.desktop->log()), 20000);
        QTRY_VERIFY2_WITH_TIMEOUT(number(s.page->stats(), "inbound", "video", "width") == 1280,
                                  qPrintable(statsText(s.page->stats()) + "\n" + s.desktop->log()), 15000);
        const QJsonObject first = s.page->stats();
        const qint64 from = QDateTime::currentMSecsSinceEpoch();
        QTest::qWait(4000);
        const QJsonObject last = s.page->stats();
        const PlayedLevel::Check level = PlayedLevel::check(s.level.between(from, QDateTime::currentMSecsSinceEpoch()));
        qInfo().noquote() << QTest::currentDataTag() << "|" << statsText(last) << "|" << level.text;
        QVERIFY2(number(last, "inbound", "video", "frames") > number(first, "inbound", "video", "frames") + 20,
                 qPrintable(statsText(last)));
        QCOMPARE(number(last, "inbound", "video", "height"), 800.0);
        QVERIFY2(number(last, "inbound", "audio", "packets") > number(first, "inbound", "audio", "packets") + 100,
                 qPrintable(statsText(last)));
        QVERIFY2(level.ok, qPrintable(level.text));
        if (!video) {
            // The voice offer had no video line; the share's offer added one.
            const QJsonArray offers = s.page->evaluate("callPage.remoteOffers").toArray();
            const QString answer = s.page->evaluate("callPage.remoteAnswer || ''").toString();
            if (desktopCalls) {
                QVERIFY2(offers.size() > 1, qPrintable(QString::number(offers.size())));
                QVERIFY2(!offers.first().toString().contains(QLatin1String("m=video")),
                         qPrintable(offers.first().toString()));
                QVERIFY2(offers.last().toString().contains(QLatin1String("m=video")),
                         qPrintable(offers.last().toString()));
            } else {
                QVERIFY2(!offers.isEmpty() && offers.last().toString().contains(QLatin1String("m=video")),
                         qPrintable(answer));
            }
            QVERIFY2(unnamedSenders(offers.last().toString()).isEmpty(),
                     qPrintable(unnamedSenders(offers.last().toString())));
        }
        QVERIFY(s.page->evaluate("callPage.hangUp()").toBool());
        QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("page-closed"), qPrintable(s.desktop->log()), 15000);
    }

    // A far end that follows the call rules to the letter answers no offer
    // but a restart, and answers a voice call without video. The desktop
    // shares its screen in a voice call with it: the share's offer goes
    // unanswered and the share goes on locally. After a 20 s cut the
    // desktop's own restart brings the call back, heard both ways.
    void strictFarEndSurvivesShareAndCut()
    {
        Xvfb x;
        NEED_OR_SKIP(x.start(), QStringLiteral("Xvfb (xvfb) for the screen share"));
        std::unique_ptr<Leg> leg = newLeg();
        if (!leg)
            return;
        Leg &s = *leg;
        QTemporaryDir dir;
        const QString cut = dir.filePath(QStringLiteral("cut"));
        QVERIFY(s.page->evaluate("callPage.strict = true").toBool());
        QStringList args = callArgs(s, 70000);
        args << "--share-after-ms"
             << "1000";
        s.desktop->start(s_api(), args,
                         desktopEnv(s, {QStringLiteral("DISPLAY=") + x.display(),
                                        QStringLiteral("YURNTESK_TEST_NET_CUT_FILE=") + cut}));
        QTRY_VERIFY2_WITH_TIMEOUT(s.page->evaluate("callPage.held !== null").toBool(), qPrintable(s.desktop->log()),
                                  15000);
        QVERIFY2(s.page->evaluate("callPage.answer()").isString(), qPrintable(s.page->lastError()));
        QTRY_VERIFY2_WITH_TIMEOUT(s.connected(), qPrintable(s.desktop->log()), 25000);
        QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("sharing", "on"), qPrintable(s.desktop->log()), 20000);
        QTRY_VERIFY2_WITH_TIMEOUT(s.page->evaluate("callPage.ignoredOffers").toInt() > 0,
                                  qPrintable(pageLog(s.page->stats())), 10000);
        // The desktop restarts a call 12 s old or older.
        QTest::qWait(12500);
        {
            QFile file(cut);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QTest::qWait(20000);
        QVERIFY(QFile::remove(cut));
        const qint64 restoredAt = QDateTime::currentMSecsSinceEpoch();
        QTRY_VERIFY2_WITH_TIMEOUT(s.page->evaluate("callPage.restartsAnswered").toInt() > 0,
                                  qPrintable(s.desktop->log(true) + "\n" + pageLog(s.page->stats())), 30000);
        QTRY_VERIFY2_WITH_TIMEOUT(s.page->stats().value("state").toString() == QLatin1String("connected"),
                                  qPrintable(statsText(s.page->stats())), 20000);
        QTest::qWait(1500);
        const QJsonObject first = s.page->stats();
        const qint64 from = QDateTime::currentMSecsSinceEpoch();
        QTest::qWait(6000);
        const QJsonObject last = s.page->stats();
        const PlayedLevel::Check level = PlayedLevel::check(s.level.between(from, QDateTime::currentMSecsSinceEpoch()));
        const qint64 back = QDateTime::currentMSecsSinceEpoch() - restoredAt;
        const QJsonObject reported = awaitReports([&] { return s.page->stats(); }, first, last, {"audio"});
        const QString detail = statsText(reported) + "\n" + level.text + "\n" + s.desktop->log(true);
        qInfo().noquote() << "strict far end, share then cut |" << statsText(reported) << "|" << level.text << "| back"
                          << back << "ms after the cut";
        QVERIFY2(number(last, "inbound", "audio", "packets") > number(first, "inbound", "audio", "packets") + 100,
                 qPrintable(detail));
        QVERIFY2(reportsRose(first, reported, "audio"), qPrintable(detail));
        QVERIFY2(level.ok, qPrintable(detail));
        QVERIFY(!s.desktop->has("phase", "CallPhase.ended"));
        QVERIFY(s.page->evaluate("callPage.hangUp()").toBool());
        QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("page-closed"), qPrintable(s.desktop->log()), 15000);
    }

    // ICE restarts a browser must follow. The desktop's (the caller's)
    // after its media path was cut for 21 s, every packet of both
    // transports dropped; the browser's (the caller's) while the path is
    // up. Either way the media must flow both ways again on a new DTLS
    // association: the browser sees another certificate of the desktop.
    void restart_data()
    {
        QTest::addColumn<bool>("byDesktop");
        QTest::newRow("by the desktop after a 21 s cut") << true;
        QTest::newRow("by the browser") << false;
    }
    void restart()
    {
        QFETCH(bool, byDesktop);
        std::unique_ptr<Leg> leg = newLeg();
        if (!leg)
            return;
        Leg &s = *leg;
        QTemporaryDir dir;
        const QString cut = dir.filePath(QStringLiteral("cut"));
        const QStringList env = desktopEnv(s, {QStringLiteral("YURNTESK_TEST_NET_CUT_FILE=") + cut});
        if (byDesktop) {
            s.desktop->start(s_api(), callArgs(s, 70000), env);
            QTRY_VERIFY2_WITH_TIMEOUT(s.page->evaluate("callPage.held !== null").toBool(), qPrintable(s.desktop->log()),
                                      15000);
            QVERIFY2(s.page->evaluate("callPage.answer()").isString(), qPrintable(s.page->lastError()));
        } else {
            s.desktop->start(s_api(), {"--login", s.desktopLogin, "--password", kPassword, "--answer"}, env);
            QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("polling"), qPrintable(s.desktop->log()), 10000);
            QVERIFY2(s.page->evaluate(QStringLiteral("callPage.call(%1, ['audio'], null)").arg(s.chat)).isString(),
                     qPrintable(s.page->lastError()));
        }
        QTRY_VERIFY2_WITH_TIMEOUT(s.connected(), qPrintable(s.desktop->log()), 25000);
        QTRY_VERIFY_WITH_TIMEOUT(!remoteCertificate(s.page->stats()).isEmpty(), 5000);
        const QString certBefore = remoteCertificate(s.page->stats());
        qint64 restoredAt = 0;
        if (byDesktop) {
            // The desktop restarts a call 12 s old or older (it tries
            // when the drop is seen).
            QTest::qWait(12500);
            {
                QFile file(cut);
                QVERIFY(file.open(QIODevice::WriteOnly));
            }
            QElapsedTimer cutFor;
            cutFor.start();
            QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("reconnecting"), qPrintable(s.desktop->log()), 15000);
            QTest::qWait(int(std::max<qint64>(0, 21000 - cutFor.elapsed())));
            QVERIFY(QFile::remove(cut));
            restoredAt = QDateTime::currentMSecsSinceEpoch();
            QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("reconnected"), qPrintable(s.desktop->log(true)), 25000);
        } else {
            // A restart offer is answered only after 12 s of call.
            QTest::qWait(12500);
            restoredAt = QDateTime::currentMSecsSinceEpoch();
            QVERIFY2(s.page->evaluate("callPage.restart()").toBool(), qPrintable(s.page->lastError()));
        }
        // Media both ways again, on another certificate of the desktop.
        QTRY_VERIFY2_WITH_TIMEOUT(remoteCertificate(s.page->stats()) != certBefore
                                      && s.page->stats().value("state").toString() == QLatin1String("connected"),
                                  qPrintable(statsText(s.page->stats()) + "\n" + s.desktop->log()), 20000);
        QTest::qWait(1500);
        const QJsonObject first = s.page->stats();
        const qint64 from = QDateTime::currentMSecsSinceEpoch();
        QTest::qWait(6000);
        const QJsonObject last = s.page->stats();
        const PlayedLevel::Check level = PlayedLevel::check(s.level.between(from, QDateTime::currentMSecsSinceEpoch()));
        const qint64 back = QDateTime::currentMSecsSinceEpoch() - restoredAt;
        const QJsonObject reported = awaitReports([&] { return s.page->stats(); }, first, last, {"audio"});
        qInfo().noquote() << QTest::currentDataTag() << "| after the restart" << statsText(reported) << "|"
                          << level.text << "| back" << back << "ms after the cut";
        const QString detail = statsText(reported) + "\n" + level.text + "\n" + s.desktop->log(true);
        QVERIFY2(number(last, "inbound", "audio", "packets") > number(first, "inbound", "audio", "packets") + 100,
                 qPrintable(detail));
        QVERIFY2(reportsRose(first, reported, "audio"), qPrintable(detail));
        QVERIFY2(level.ok, qPrintable(detail));
        const QJsonArray offers = s.page->evaluate("callPage.remoteOffers").toArray();
        const QString restartSdp =
            byDesktop ? offers.last().toString() : s.page->evaluate("callPage.remoteAnswer || ''").toString();
        QVERIFY2(unnamedSenders(restartSdp).isEmpty(), qPrintable(unnamedSenders(restartSdp) + "\n" + restartSdp));
        QVERIFY(!s.desktop->has("phase", "CallPhase.ended"));
        QVERIFY(s.page->evaluate("callPage.hangUp()").toBool());
        QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("page-closed"), qPrintable(s.desktop->log()), 15000);
    }

private:
    // An X server of the share's own. It keeps no lock file and listens on
    // no socket file (only on the abstract one), so it leaves nothing in
    // /tmp however it ends; -displayfd says its number once it is up.
    class Xvfb {
    public:
        ~Xvfb() { endGently(m_process); }
        bool start()
        {
            m_process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
            m_process.start(QStringLiteral("Xvfb"),
                            {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolock"),
                             QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-nolisten"),
                             QStringLiteral("unix"), QStringLiteral("-screen"), QStringLiteral("0"),
                             QStringLiteral("1280x800x24")});
            if (!m_process.waitForStarted(5000))
                return false;
            QByteArray out;
            waitUntil(
                [&] {
                    out += m_process.readAllStandardOutput();
                    return out.contains('\n') || m_process.state() == QProcess::NotRunning;
                },
                10000);
            bool ok = false;
            const int number = out.trimmed().toInt(&ok);
            m_display = ok ? QStringLiteral(":%1").arg(number) : QString();
            return ok;
        }
        QString display() const { return m_display; }

    private:
        QProcess m_process;
        QString m_display;
    };

    static QString remoteCertificate(const QJsonObject &stats)
    {
        return stats.value(QStringLiteral("dtls")).toObject().value(QStringLiteral("remoteFingerprint")).toString();
    }

    QString s_api() const { return m_env.server().apiBase(); }

    static QStringList desktopEnv(const Leg &s, const QStringList &more = {})
    {
        return QStringList{QStringLiteral("YURNTESK_TEST_CAMERA=1"), QStringLiteral("PULSE_SERVER=") + s.pulse.server()}
               + more;
    }

    static QStringList callArgs(const Leg &s, int holdMs)
    {
        return {"--login",   s.desktopLogin,          "--password", kPassword,
                "--call",    QString::number(s.chat), "--to",       QString::number(s.browserUser),
                "--hold-ms", QString::number(holdMs)};
    }

    // Two fresh users, a chat, a tab signed in as the other user, the
    // desktop's sound server with its level reader, and its call peer (not
    // started yet). None when a step failed (the test has failed then).
    std::unique_ptr<Leg> newLeg()
    {
        auto leg = std::make_unique<Leg>();
        DevService &server = m_env.server();
        const int n = ++m_users;
        leg->desktopLogin = QStringLiteral("desk%1").arg(n);
        const QString browserLogin = QStringLiteral("web%1").arg(n);
        const qint64 desk =
            server.addUser(leg->desktopLogin, leg->desktopLogin + QStringLiteral("@demo.test"), kPassword, "Desk");
        leg->browserUser = server.addUser(browserLogin, browserLogin + QStringLiteral("@demo.test"), kPassword, "Web");
        leg->chat = server.chat.addConversation({desk, leg->browserUser});
        QString why;
        leg->page = std::make_unique<Page>(m_browser);
        bool ok = leg->page->open(server.origin() + QStringLiteral("/call-page"), &why);
        [&] { QVERIFY2(ok, qPrintable(why)); }();
        if (!ok)
            return nullptr;
        const QJsonValue me =
            leg->page->evaluate(QStringLiteral("callPage.signIn(%1, %2)").arg(js(browserLogin), js(kPassword)));
        ok = me.toInteger() == leg->browserUser;
        [&] { QVERIFY2(ok, qPrintable(leg->page->lastError())); }();
        ok = ok && leg->pulse.start(&why) && leg->level.start(&why, leg->pulse.server());
        [&] { QVERIFY2(ok, qPrintable(why)); }();
        if (!ok)
            return nullptr;
        leg->desktop = std::make_unique<PeerProcess>(leg->desktopLogin, QString::fromUtf8(YURNTESK_CALL_PEER_PATH));
        return leg;
    }

    // The calls of the legs side by side, each checked on its own: faults
    // go to the leg.
    void runCalls(std::vector<std::unique_ptr<Leg>> &legs, const Plan &plan)
    {
        for (const std::unique_ptr<Leg> &leg : legs) {
            if (plan.desktopCalls) {
                QStringList args = callArgs(*leg, 60000);
                if (plan.video)
                    args << "--video";
                leg->desktop->start(s_api(), args, desktopEnv(*leg));
            } else {
                // A microphone that gives its first sound a second after it
                // was opened, as real devices can: the answer must not
                // depend on it.
                leg->desktop->start(s_api(),
                                    {"--login", leg->desktopLogin, "--password", kPassword, "--answer",
                                     "--accept-after-ms", QString::number(leg->acceptAfterMs)},
                                    desktopEnv(*leg, {QStringLiteral("YURNTESK_TEST_MIC_START_MS=1000")}));
            }
        }
        const QString munge =
            plan.otherPayloadTypes ? QStringLiteral("{audio: 121, video: 122, rtx: 123}") : QStringLiteral("null");
        const QString order =
            QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(plan.order)).toJson(QJsonDocument::Compact));
        for (const std::unique_ptr<Leg> &leg : legs) {
            Leg &s = *leg;
            if (plan.desktopCalls) {
                if (!waitUntil([&] { return s.page->evaluate("callPage.held !== null").toBool(); }, 15000))
                    s.fault(QStringLiteral("no offer reached the browser"));
                else if (!s.page->evaluate("callPage.answer()").isString())
                    s.fault(QStringLiteral("the browser did not answer: ") + s.page->lastError());
            } else {
                if (!waitUntil([&] { return s.desktop->has("polling"); }, 10000))
                    s.fault(QStringLiteral("the desktop did not start"));
                else if (!s.page->evaluate(QStringLiteral("callPage.call(%1, %2, %3)").arg(s.chat).arg(order, munge))
                              .isString())
                    s.fault(QStringLiteral("the browser did not call: ") + s.page->lastError());
            }
        }
        auto live = [&legs] {
            std::vector<Leg *> out;
            for (const std::unique_ptr<Leg> &leg : legs)
                if (leg->faults.isEmpty())
                    out.push_back(leg.get());
            return out;
        };
        for (Leg *s : live())
            if (!waitUntil([s] { return s->connected(); }, 25000))
                s->fault(QStringLiteral("not connected: ") + statsText(s->page->stats()));
        if (!plan.adds.isEmpty()) {
            for (Leg *s : live())
                if (!s->page->evaluate(QStringLiteral("callPage.addVideo(%1)").arg(js(plan.adds))).toBool())
                    s->fault(QStringLiteral("the browser added no video: ") + s->page->lastError());
            // The call page shows the picture once it comes.
            for (Leg *s : live())
                if (!waitUntil([s] { return s->desktop->has("video-shown"); }, 20000))
                    s->fault(QStringLiteral("the added video is not shown: ") + pageLog(s->page->stats()));
        }
        for (Leg *s : live())
            s->first = s->page->stats();
        const qint64 from = QDateTime::currentMSecsSinceEpoch() + 1000;
        // Receiver reports come every second or so. A longer span to listen
        // to can be asked for (YURNTESK_TEST_LISTEN_MS) when measuring.
        QTest::qWait(std::max(6000, qEnvironmentVariableIntValue("YURNTESK_TEST_LISTEN_MS")));
        const qint64 to = QDateTime::currentMSecsSinceEpoch();
        for (Leg *s : live()) {
            s->last = s->page->stats();
            s->played = PlayedLevel::check(s->level.between(from, to));
        }
        QList<const char *> reportedKinds{"audio"};
        if (plan.video || !plan.adds.isEmpty())
            reportedKinds << "video";
        for (Leg *s : live()) {
            s->reported = awaitReports([s] { return s->page->stats(); }, s->first, s->last, reportedKinds);
            check(*s, plan);
        }
        for (const std::unique_ptr<Leg> &leg : legs) {
            if (qEnvironmentVariableIsSet("YURNTESK_TEST_VERBOSE"))
                qInfo().noquote() << leg->desktop->log(true) << "\n" << QJsonDocument(leg->last).toJson();
            if (leg->page->evaluate("callPage.hangUp()").toBool()
                && !waitUntil([&] { return leg->desktop->has("page-closed"); }, 15000))
                leg->fault(QStringLiteral("the desktop's page did not close"));
        }
    }

    static void check(Leg &s, const Plan &plan)
    {
        const QJsonObject &first = s.first;
        const QJsonObject &last = s.last;
        qInfo().noquote() << QTest::currentDataTag() << "|" << statsText(s.reported) << "|" << s.played.text;
        auto rose = [&](const char *group, const char *kind, const char *field, double by) {
            return number(last, group, kind, field) > number(first, group, kind, field) + by;
        };
        // The desktop sends and the browser decodes.
        if (!rose("inbound", "audio", "packets", 100)) {
            const auto levels = s.desktop->all(QStringLiteral("level"));
            s.fault(QStringLiteral("the browser hears nothing: ") + statsText(last)
                    + QStringLiteral("; desktop's last level: ")
                    + (levels.isEmpty() ? QStringLiteral("none") : levels.last().second) + QStringLiteral("\n")
                    + pageLog(last));
        }
        if (!rose("outbound", "audio", "packets", 100))
            s.fault(QStringLiteral("the browser sends nothing: ") + statsText(last));
        // The desktop's receiver reports on what the browser sends.
        if (!reportsRose(first, s.reported, "audio"))
            s.fault(QStringLiteral("no receiver report on the browser's audio: ") + statsText(s.reported));
        if (plan.video && !rose("inbound", "video", "frames", 30))
            s.fault(QStringLiteral("the browser sees no video: ") + statsText(last));
        if ((plan.video || !plan.adds.isEmpty()) && !reportsRose(first, s.reported, "video"))
            s.fault(QStringLiteral("no receiver report on the browser's video: ") + statsText(s.reported));
        if (!s.played.ok)
            s.fault(s.played.text);
        // Every description of the desktop, first or later, names every sender.
        const QJsonArray descriptions =
            s.page->evaluate(plan.desktopCalls ? "callPage.remoteOffers" : "callPage.remoteAnswers || []").toArray();
        for (const QJsonValue &description : descriptions)
            if (const QString unnamed = unnamedSenders(description.toString()); !unnamed.isEmpty())
                s.fault(unnamed + QStringLiteral(" in\n") + description.toString());
        const QString desktopSdp = descriptions.isEmpty() ? QString() : descriptions.first().toString();
        if (plan.desktopCalls) {
            // A voice call offers voice only, as a browser's does.
            if (desktopSdp.contains(QLatin1String("m=video")) != plan.video)
                s.fault(QStringLiteral("the offer's video line does not match the call"));
        } else {
            if (!desktopSdp.contains(QLatin1String("urn:ietf:params:rtp-hdrext:sdes:mid")))
                s.fault(QStringLiteral("the answer agrees to no MID"));
            if (plan.otherPayloadTypes
                && (!desktopSdp.contains(QLatin1String("a=rtpmap:121 OPUS/48000/2"), Qt::CaseInsensitive)
                    || !desktopSdp.contains(QLatin1String("a=rtpmap:122 VP8/90000"), Qt::CaseInsensitive)))
                s.fault(QStringLiteral("the answer does not take 121/122"));
        }
    }

    mutable TestEnv m_env;
    PulseDaemon m_pulse;
    QTemporaryDir m_registry;
    Browser m_browser;
    int m_users = 0;
};

QTEST_MAIN(BrowserCallTest)
#include "test_browser_call.moc"
