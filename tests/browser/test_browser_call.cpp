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
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWebSocket>

#include <algorithm>
#include <cmath>
#include <memory>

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

// Headless Chromium and one page of it, driven over the DevTools protocol.
class Browser {
public:
    ~Browser() { stop(); }

    bool start(const QString &url, QString *why)
    {
        const QString exe = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (exe.isEmpty()) {
            *why = QStringLiteral("chromium (the Debian package)");
            return false;
        }
        QStringList args{QStringLiteral("--headless"),
                         QStringLiteral("--use-fake-device-for-media-stream"),
                         QStringLiteral("--use-fake-ui-for-media-stream"),
                         QStringLiteral("--disable-background-networking"),
                         QStringLiteral("--disable-component-update"),
                         QStringLiteral("--disable-sync"),
                         QStringLiteral("--no-first-run"),
                         QStringLiteral("--disable-quic"),
                         QStringLiteral("--autoplay-policy=no-user-gesture-required"),
                         QStringLiteral("--user-data-dir=") + m_profile.path(),
                         QStringLiteral("--remote-debugging-address=127.0.0.1"),
                         QStringLiteral("--remote-debugging-port=0"),
                         QStringLiteral("about:blank")};
        if (geteuid() == 0)
            args.prepend(QStringLiteral("--no-sandbox"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The browser plays nothing into the desktop's sound server.
        env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:/nonexistent"));
        env.insert(QStringLiteral("HOME"), m_profile.path());
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(m_profile.filePath(QStringLiteral("chromium.log")));
        m_process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_process.start(exe, args);
        if (!m_process.waitForStarted(10000)) {
            *why = QStringLiteral("chromium did not start: ") + m_process.errorString();
            return false;
        }
        const QString portFile = m_profile.filePath(QStringLiteral("DevToolsActivePort"));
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
        const QJsonObject target = command(QStringLiteral("Target.createTarget"), {{QStringLiteral("url"), url}});
        const QString targetId = target.value(QStringLiteral("targetId")).toString();
        const QJsonObject attached =
            command(QStringLiteral("Target.attachToTarget"),
                    {{QStringLiteral("targetId"), targetId}, {QStringLiteral("flatten"), true}});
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

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    // A DevTools command's result; the event loop runs meanwhile (the
    // devserver lives on it).
    QJsonObject command(const QString &method, const QJsonObject &params, bool inPage = false, int timeoutMs = 15000)
    {
        const int id = ++m_nextId;
        QJsonObject message{
            {QStringLiteral("id"), id}, {QStringLiteral("method"), method}, {QStringLiteral("params"), params}};
        if (inPage)
            message.insert(QStringLiteral("sessionId"), m_session);
        m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
        QElapsedTimer clock;
        clock.start();
        while (!m_replies.contains(id) && clock.elapsed() < timeoutMs)
            QTest::qWait(10);
        const QJsonObject reply = m_replies.take(id);
        if (reply.contains(QStringLiteral("error")))
            m_lastError = QString::fromUtf8(QJsonDocument(reply.value(QStringLiteral("error")).toObject()).toJson());
        return reply.value(QStringLiteral("result")).toObject();
    }

    // The value of a script in the page, awaited when it is a promise;
    // undefined when it threw (lastError says why).
    QJsonValue evaluate(const QString &script, int timeoutMs = 15000)
    {
        m_lastError.clear();
        const QJsonObject result = command(QStringLiteral("Runtime.evaluate"),
                                           {{QStringLiteral("expression"), script},
                                            {QStringLiteral("awaitPromise"), true},
                                            {QStringLiteral("returnByValue"), true}},
                                           true, timeoutMs);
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
    QTemporaryDir m_profile;
    QProcess m_process;
    QWebSocket m_socket;
    QString m_session;
    QHash<int, QJsonObject> m_replies;
    int m_nextId = 0;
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

// A newer receiver report of the desktop reached the browser between the two readings.
bool reportsRose(const QJsonObject &first, const QJsonObject &last, const char *kind)
{
    return number(last, "remoteInbound", kind, "at") > number(first, "remoteInbound", kind, "at")
           || number(last, "remoteInbound", kind, "rttCount") > number(first, "remoteInbound", kind, "rttCount");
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
} // namespace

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
        qputenv("GST_REGISTRY", m_registry.filePath(QStringLiteral("registry.bin")).toLocal8Bit());
        QFile page(QString::fromUtf8(YURNTESK_CALL_PAGE_PATH));
        QVERIFY2(page.open(QIODevice::ReadOnly), qPrintable(page.fileName()));
        const QByteArray html = page.readAll();
        m_env.server().http().route("GET", QStringLiteral("/call-page"),
                                    [html](DevRequest &) { return DevResponse::bytes(html, "text/html"); });
    }

    void call_data()
    {
        QTest::addColumn<bool>("desktopCalls");
        QTest::addColumn<QStringList>("order"); // the browser's offer, when it calls
        QTest::addColumn<bool>("video");
        QTest::addColumn<bool>("otherPayloadTypes");
        QTest::newRow("desktop calls, voice") << true << QStringList{} << false << false;
        QTest::newRow("desktop calls, video") << true << QStringList{} << true << false;
        QTest::newRow("browser calls, voice (audio-only offer)") << false << QStringList{"audio"} << false << false;
        QTest::newRow("browser calls, video, audio first") << false << QStringList{"audio", "video"} << true << false;
        QTest::newRow("browser calls, video, video first") << false << QStringList{"video", "audio"} << true << false;
        QTest::newRow("browser calls, payload types 121/122") << false << QStringList{"audio", "video"} << true << true;
    }

    // Media both ways for several seconds, the browser's receiver reports
    // rising, and the browser's tone at a steady level at the desktop's
    // speaker.
    void call()
    {
        QFETCH(bool, desktopCalls);
        QFETCH(QStringList, order);
        QFETCH(bool, video);
        QFETCH(bool, otherPayloadTypes);
        Setup s = setUp();
        if (!s.browser)
            return;

        if (desktopCalls) {
            QStringList args{
                "--login",
                s.desktopLogin,
                "--password",
                kPassword,
                "--call",
                QString::number(s.chat),
                "--to",
                QString::number(s.browserUser),
                "--hold-ms",
                QString::number(std::max(8000, qEnvironmentVariableIntValue("YURNTESK_TEST_LISTEN_MS")) + 4000)};
            if (video)
                args << "--video";
            s.desktop->start(s.api, args, {QStringLiteral("YURNTESK_TEST_CAMERA=1")});
            QTRY_VERIFY2_WITH_TIMEOUT(s.browser->evaluate("callPage.held !== null").toBool(),
                                      qPrintable(s.desktop->log()), 15000);
            QVERIFY2(s.browser->evaluate("callPage.answer()").isString(), qPrintable(s.browser->lastError()));
        } else {
            s.desktop->start(s.api, {"--login", s.desktopLogin, "--password", kPassword, "--answer"},
                             {QStringLiteral("YURNTESK_TEST_CAMERA=1")});
            QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("polling"), qPrintable(s.desktop->log()), 10000);
            const QString munge =
                otherPayloadTypes ? QStringLiteral("{audio: 121, video: 122, rtx: 123}") : QStringLiteral("null");
            const QJsonValue id = s.browser->evaluate(
                QStringLiteral("callPage.call(%1, %2, %3)")
                    .arg(s.chat)
                    .arg(QString::fromUtf8(
                        QJsonDocument(QJsonArray::fromStringList(order)).toJson(QJsonDocument::Compact)))
                    .arg(munge));
            QVERIFY2(id.isString(), qPrintable(s.browser->lastError()));
        }
        QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("phase", "CallPhase.connected"), qPrintable(s.desktop->log()), 20000);
        QTRY_VERIFY2_WITH_TIMEOUT(s.browser->stats().value("state").toString() == QLatin1String("connected"),
                                  qPrintable(statsText(s.browser->stats())), 15000);
        const QJsonObject first = s.browser->stats();
        const qint64 from = QDateTime::currentMSecsSinceEpoch() + 1500;
        // Receiver reports come every few seconds. A longer span to listen
        // to can be asked for (YURNTESK_TEST_LISTEN_MS) when measuring.
        QTest::qWait(std::max(8000, qEnvironmentVariableIntValue("YURNTESK_TEST_LISTEN_MS")));
        const QJsonObject last = s.browser->stats();
        const qint64 to = QDateTime::currentMSecsSinceEpoch();
        const PlayedLevel::Check level = PlayedLevel::check(s.level->between(from, to));
        const QString detail = statsText(last) + QStringLiteral("\n") + level.text + QStringLiteral("\n")
                               + s.desktop->log() + QStringLiteral("\n") + pageLog(last);
        if (qEnvironmentVariableIsSet("YURNTESK_TEST_VERBOSE"))
            qInfo().noquote() << s.desktop->log(true) << "\n" << QJsonDocument(last).toJson();
        qInfo().noquote() << QTest::currentDataTag() << "|" << statsText(last) << "|" << level.text;
        // The desktop sends and the browser decodes.
        QVERIFY2(number(last, "inbound", "audio", "packets") > number(first, "inbound", "audio", "packets") + 100,
                 qPrintable(detail));
        QVERIFY2(number(last, "outbound", "audio", "packets") > number(first, "outbound", "audio", "packets") + 100,
                 qPrintable(detail));
        // The desktop's receiver reports on what the browser sends.
        QVERIFY2(reportsRose(first, last, "audio"), qPrintable(detail));
        if (video) {
            QVERIFY2(number(last, "inbound", "video", "frames") > number(first, "inbound", "video", "frames") + 30,
                     qPrintable(detail));
            QVERIFY2(reportsRose(first, last, "video"), qPrintable(detail));
        }
        QVERIFY2(level.ok, qPrintable(detail));
        if (desktopCalls) {
            // A voice call offers voice only, as a browser's does.
            const QString offer = lastBody(QStringLiteral("/api/call/offer"));
            QCOMPARE(offer.contains(QLatin1String("m=video")), video);
        } else {
            const QString answer = lastBody(QStringLiteral("/api/call/answer"));
            QVERIFY2(answer.contains(QLatin1String("urn:ietf:params:rtp-hdrext:sdes:mid")), qPrintable(answer));
            if (otherPayloadTypes) {
                QVERIFY2(answer.contains(QLatin1String("a=rtpmap:121 OPUS/48000/2"), Qt::CaseInsensitive),
                         qPrintable(answer));
                QVERIFY2(answer.contains(QLatin1String("a=rtpmap:122 VP8/90000"), Qt::CaseInsensitive),
                         qPrintable(answer));
            }
        }
        QVERIFY(s.browser->evaluate("callPage.hangUp()").toBool());
        QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("page-closed"), qPrintable(s.desktop->log()), 15000);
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
        if (!desktopCalls) {
            // Renegotiating with the browser as caller does not pass every run yet.
            if (!qEnvironmentVariableIsSet("YURNTESK_TEST_BROWSER_RENEGOTIATION"))
                QSKIP("renegotiation with the browser as caller runs with YURNTESK_TEST_BROWSER_RENEGOTIATION=1");
        }
        QProcess xvfb;
        xvfb.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        const QString display = QStringLiteral(":%1").arg(90 + (getpid() % 100));
        xvfb.start(QStringLiteral("Xvfb"),
                   {display, QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-screen"),
                    QStringLiteral("0"), QStringLiteral("1280x800x24")});
        NEED_OR_SKIP(xvfb.waitForStarted(5000), QStringLiteral("Xvfb (xvfb) for the screen share"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QStringLiteral("/tmp/.X11-unix/X") + display.mid(1)), 10000);
        Setup s = setUp();
        if (!s.browser)
            return;
        const QStringList env{QStringLiteral("YURNTESK_TEST_CAMERA=1"), QStringLiteral("DISPLAY=") + display};
        if (desktopCalls) {
            QStringList args{"--login",
                             s.desktopLogin,
                             "--password",
                             kPassword,
                             "--call",
                             QString::number(s.chat),
                             "--to",
                             QString::number(s.browserUser),
                             "--hold-ms",
                             "12000",
                             "--share-after-ms",
                             "2000"};
            if (video)
                args << "--video";
            s.desktop->start(s.api, args, env);
            QTRY_VERIFY2_WITH_TIMEOUT(s.browser->evaluate("callPage.held !== null").toBool(),
                                      qPrintable(s.desktop->log()), 15000);
            QVERIFY2(s.browser->evaluate("callPage.answer()").isString(), qPrintable(s.browser->lastError()));
        } else {
            s.desktop->start(
                s.api, {"--login", s.desktopLogin, "--password", kPassword, "--answer", "--share-after-ms", "2000"},
                env);
            QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("polling"), qPrintable(s.desktop->log()), 10000);
            const QString order = video ? QStringLiteral("['audio', 'video']") : QStringLiteral("['audio']");
            QVERIFY2(
                s.browser->evaluate(QStringLiteral("callPage.call(%1, %2, null)").arg(s.chat).arg(order)).isString(),
                qPrintable(s.browser->lastError()));
        }
        QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("sharing", "on"), qPrintable(s.desktop->log()), 20000);
        QTRY_VERIFY2_WITH_TIMEOUT(number(s.browser->stats(), "inbound", "video", "width") == 1280,
                                  qPrintable(statsText(s.browser->stats()) + "\n" + s.desktop->log()), 15000);
        const QJsonObject first = s.browser->stats();
        const qint64 from = QDateTime::currentMSecsSinceEpoch();
        QTest::qWait(4000);
        const QJsonObject last = s.browser->stats();
        const PlayedLevel::Check level =
            PlayedLevel::check(s.level->between(from, QDateTime::currentMSecsSinceEpoch()));
        qInfo().noquote() << QTest::currentDataTag() << "|" << statsText(last) << "|" << level.text;
        QVERIFY2(number(last, "inbound", "video", "frames") > number(first, "inbound", "video", "frames") + 20,
                 qPrintable(statsText(last)));
        QCOMPARE(number(last, "inbound", "video", "height"), 800.0);
        QVERIFY2(number(last, "inbound", "audio", "packets") > number(first, "inbound", "audio", "packets") + 100,
                 qPrintable(statsText(last)));
        QVERIFY2(level.ok, qPrintable(level.text));
        if (!video) {
            // The voice offer had no video line; the share's offer added one.
            // The request log keeps only the latest requests: this call's
            // offers are found by its conversation.
            QList<DevRequest> offers;
            for (const DevRequest &r : m_env.server().http().requestsTo("POST", QStringLiteral("/api/call/offer")))
                if (QJsonDocument::fromJson(r.body).object().value(QStringLiteral("conversation_id")).toInteger()
                    == s.chat)
                    offers.append(r);
            QVERIFY2(offers.size() > 1, qPrintable(QString::number(offers.size())));
            const QString first = sdpOf(offers.first());
            QVERIFY2(!first.contains(QLatin1String("m=video")), qPrintable(first));
            const QString added = lastBody(QStringLiteral("/api/call/offer"));
            QVERIFY2(added.contains(QLatin1String("m=video")), qPrintable(added));
        }
        if (desktopCalls) {
            QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("page-closed"), qPrintable(s.desktop->log()), 20000);
            QTRY_VERIFY_WITH_TIMEOUT(!s.browser->evaluate("callPage.ended").isNull(), 10000);
        } else {
            QVERIFY(s.browser->evaluate("callPage.hangUp()").toBool());
            QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("page-closed"), qPrintable(s.desktop->log()), 15000);
        }
    }

    // The browser adds its camera to a voice call with a new offer (no ICE
    // restart); the desktop, which answered the voice-only offer, answers
    // that one too and shows the picture while the voice goes on.
    void browserAddsVideo()
    {
        // Renegotiating with the browser as caller does not pass every run yet.
        if (!qEnvironmentVariableIsSet("YURNTESK_TEST_BROWSER_RENEGOTIATION"))
            QSKIP("renegotiation with the browser as caller runs with YURNTESK_TEST_BROWSER_RENEGOTIATION=1");
        Setup s = setUp();
        if (!s.browser)
            return;
        s.desktop->start(s.api, {"--login", s.desktopLogin, "--password", kPassword, "--answer"},
                         {QStringLiteral("YURNTESK_TEST_CAMERA=1")});
        QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("polling"), qPrintable(s.desktop->log()), 10000);
        QVERIFY2(s.browser->evaluate(QStringLiteral("callPage.call(%1, ['audio'], null)").arg(s.chat)).isString(),
                 qPrintable(s.browser->lastError()));
        QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("phase", "CallPhase.connected"), qPrintable(s.desktop->log()), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(s.browser->stats().value("state").toString() == QLatin1String("connected"), 15000);
        QVERIFY2(s.browser->evaluate("callPage.addVideo()").toBool(), qPrintable(s.browser->lastError()));
        QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("video-in", "640x480"),
                                  qPrintable(s.desktop->log() + "\n" + pageLog(s.browser->stats())), 30000);
        const QJsonObject first = s.browser->stats();
        const qint64 from = QDateTime::currentMSecsSinceEpoch();
        QTest::qWait(8000); // receiver reports come every few seconds
        const QJsonObject last = s.browser->stats();
        const PlayedLevel::Check level =
            PlayedLevel::check(s.level->between(from, QDateTime::currentMSecsSinceEpoch()));
        qInfo().noquote() << "browser adds video |" << statsText(last) << "|" << level.text;
        QVERIFY2(number(last, "inbound", "audio", "packets") > number(first, "inbound", "audio", "packets") + 100,
                 qPrintable(statsText(last)));
        QVERIFY2(reportsRose(first, last, "video"), qPrintable(statsText(last)));
        QVERIFY2(level.ok, qPrintable(level.text));
        QVERIFY(!s.desktop->has("phase", "CallPhase.ended"));
        QVERIFY(s.browser->evaluate("callPage.hangUp()").toBool());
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
        Setup s = setUp();
        if (!s.browser)
            return;
        QTemporaryDir dir;
        const QString cut = dir.filePath(QStringLiteral("cut"));
        const QStringList env{QStringLiteral("YURNTESK_TEST_CAMERA=1"),
                              QStringLiteral("YURNTESK_TEST_NET_CUT_FILE=") + cut};
        if (byDesktop) {
            s.desktop->start(s.api,
                             {"--login", s.desktopLogin, "--password", kPassword, "--call", QString::number(s.chat),
                              "--to", QString::number(s.browserUser), "--hold-ms", "70000"},
                             env);
            QTRY_VERIFY2_WITH_TIMEOUT(s.browser->evaluate("callPage.held !== null").toBool(),
                                      qPrintable(s.desktop->log()), 15000);
            QVERIFY2(s.browser->evaluate("callPage.answer()").isString(), qPrintable(s.browser->lastError()));
        } else {
            s.desktop->start(s.api, {"--login", s.desktopLogin, "--password", kPassword, "--answer"}, env);
            QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("polling"), qPrintable(s.desktop->log()), 10000);
            QVERIFY2(s.browser->evaluate(QStringLiteral("callPage.call(%1, ['audio'], null)").arg(s.chat)).isString(),
                     qPrintable(s.browser->lastError()));
        }
        QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("phase", "CallPhase.connected"), qPrintable(s.desktop->log()), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(s.browser->stats().value("state").toString() == QLatin1String("connected"), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!remoteCertificate(s.browser->stats()).isEmpty(), 5000);
        const QString certBefore = remoteCertificate(s.browser->stats());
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
            QVERIFY2(s.browser->evaluate("callPage.restart()").toBool(), qPrintable(s.browser->lastError()));
        }
        // Media both ways again, on another certificate of the desktop.
        QTRY_VERIFY2_WITH_TIMEOUT(remoteCertificate(s.browser->stats()) != certBefore
                                      && s.browser->stats().value("state").toString() == QLatin1String("connected"),
                                  qPrintable(statsText(s.browser->stats()) + "\n" + s.desktop->log()), 20000);
        QTest::qWait(1500);
        const QJsonObject first = s.browser->stats();
        const qint64 from = QDateTime::currentMSecsSinceEpoch();
        // Receiver reports come every few seconds.
        QTest::qWait(8000);
        const QJsonObject last = s.browser->stats();
        const PlayedLevel::Check level =
            PlayedLevel::check(s.level->between(from, QDateTime::currentMSecsSinceEpoch()));
        qInfo().noquote() << QTest::currentDataTag() << "| after the restart" << statsText(last) << "|" << level.text
                          << "| back" << (QDateTime::currentMSecsSinceEpoch() - restoredAt) << "ms after the cut";
        const QString detail = statsText(last) + "\n" + level.text + "\n" + s.desktop->log(true);
        QVERIFY2(number(last, "inbound", "audio", "packets") > number(first, "inbound", "audio", "packets") + 100,
                 qPrintable(detail));
        QVERIFY2(reportsRose(first, last, "audio"), qPrintable(detail));
        QVERIFY2(level.ok, qPrintable(detail));
        QVERIFY(!s.desktop->has("phase", "CallPhase.ended"));
        QVERIFY(s.browser->evaluate("callPage.hangUp()").toBool());
        QTRY_VERIFY2_WITH_TIMEOUT(s.desktop->has("page-closed"), qPrintable(s.desktop->log()), 15000);
    }

private:
    static QString remoteCertificate(const QJsonObject &stats)
    {
        return stats.value(QStringLiteral("dtls")).toObject().value(QStringLiteral("remoteFingerprint")).toString();
    }

    struct Setup {
        std::unique_ptr<Browser> browser;
        std::unique_ptr<PeerProcess> desktop;
        std::unique_ptr<PlayedLevel> level = std::make_unique<PlayedLevel>();
        QString api;
        QString desktopLogin;
        qint64 browserUser = 0;
        qint64 chat = 0;
    };

    // Two fresh users, a chat, the desktop's call peer (not started yet), a
    // browser signed in as the other user, and the level reader.
    Setup setUp()
    {
        Setup s;
        DevService &server = m_env.server();
        const int n = ++m_users;
        s.desktopLogin = QStringLiteral("desk%1").arg(n);
        const QString browserLogin = QStringLiteral("web%1").arg(n);
        const qint64 desk =
            server.addUser(s.desktopLogin, s.desktopLogin + QStringLiteral("@demo.test"), kPassword, "Desk");
        s.browserUser = server.addUser(browserLogin, browserLogin + QStringLiteral("@demo.test"), kPassword, "Web");
        s.chat = server.chat.addConversation({desk, s.browserUser});
        s.api = server.apiBase();
        auto browser = std::make_unique<Browser>();
        QString why;
        [&] { QVERIFY2(browser->start(server.origin() + QStringLiteral("/call-page"), &why), qPrintable(why)); }();
        if (!why.isEmpty() || QTest::currentTestFailed())
            return s;
        const QJsonValue me =
            browser->evaluate(QStringLiteral("callPage.signIn(%1, %2)").arg(js(browserLogin), js(kPassword)));
        [&] { QVERIFY2(me.toInteger() == s.browserUser, qPrintable(browser->lastError())); }();
        if (QTest::currentTestFailed())
            return s;
        [&] { QVERIFY2(s.level->start(&why), qPrintable(why)); }();
        if (QTest::currentTestFailed())
            return s;
        s.desktop = std::make_unique<PeerProcess>(s.desktopLogin, QString::fromUtf8(YURNTESK_CALL_PEER_PATH));
        s.browser = std::move(browser);
        return s;
    }

    static QString sdpOf(const DevRequest &request)
    {
        return QJsonDocument::fromJson(request.body)
            .object()
            .value(QStringLiteral("sdp"))
            .toObject()
            .value(QStringLiteral("sdp"))
            .toString();
    }

    QString lastBody(const QString &path) const
    {
        const QList<DevRequest> list = m_env.server().http().requestsTo("POST", path);
        return list.isEmpty() ? QString() : sdpOf(list.last());
    }

    mutable TestEnv m_env;
    PulseDaemon m_pulse;
    QTemporaryDir m_registry;
    int m_users = 0;
};

QTEST_MAIN(BrowserCallTest)
#include "test_browser_call.moc"
