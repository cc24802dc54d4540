// A call whose network goes away and comes back, as a pulled cable does:
// two call peers (the client's call code on GStreamer) in a network of
// their own, one of them in a namespace of its own behind a link the test
// cuts silently in both directions, so every packet of that peer is lost
// (media, candidates, every request to the service) and nothing tells it
// so. The devserver lives here. The namespace is made before anything else
// of the process exists (a new network namespace applies to the thread
// that asks for it).
#include "plugins/gstcall/gst_webrtc_engine.h"
#include "support/peer_process.h"
#include "support/pulse_daemon.h"
#include "support/test_needs.h"

#include "dev_service.h"

#include <QFile>
#include <QGuiApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#ifndef YURNTESK_CALL_PEER_PATH
#define YURNTESK_CALL_PEER_PATH ""
#endif

namespace {
const QString kPassword = QString::fromLatin1(DevService::kDemoPassword);

// Each end of the link, in TEST-NET-2 for the media, and in the loopback
// range too: the client speaks plain http only to this computer.
const QString kHereAddress = QStringLiteral("198.51.100.1");
const QString kThereAddress = QStringLiteral("198.51.100.2");
const QString kHereLoopback = QStringLiteral("127.77.0.1");
const QString kThereLoopback = QStringLiteral("127.77.0.2");
// Loopback-range addresses off the loopback interface are routed.
const QStringList kRouteLoopback{"sysctl", "-qw", "net.ipv4.conf.all.route_localnet=1"};
const QString kHereLink = QStringLiteral("ycut0");
const QString kThereLink = QStringLiteral("ycut1");

QString g_namespaceMissing;

QString enterOwnNetwork()
{
    if (::geteuid() != 0)
        return QStringLiteral("root, to make network namespaces (unshare -n)");
    if (::unshare(CLONE_NEWNET) != 0)
        return QStringLiteral("a network namespace (unshare(CLONE_NEWNET): %1)")
            .arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (std::system("ip link set lo up") != 0)
        return QStringLiteral("ip (iproute2)");
    return {};
}

bool run(const QString &program, const QStringList &args, QString *why)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
        return true;
    if (why)
        *why = program + QLatin1Char(' ') + args.join(QLatin1Char(' ')) + QStringLiteral(": ")
               + QString::fromLocal8Bit(p.readAll()).trimmed();
    return false;
}

// A network namespace of its own joined to this one by a veth pair, and the
// cut of that link: a qdisc on each end that drops every packet it is given.
class CutLink {
public:
    ~CutLink()
    {
        if (m_holder.state() != QProcess::NotRunning) {
            m_holder.kill();
            m_holder.waitForFinished(3000);
        }
        run(QStringLiteral("ip"), {"link", "del", kHereLink}, nullptr);
    }
    bool open(QString *why)
    {
        m_holder.start(QStringLiteral("unshare"), {"-n", "sleep", "3600"});
        if (!m_holder.waitForStarted(3000)) {
            *why = QStringLiteral("unshare (util-linux)");
            return false;
        }
        const QString own = QFile::symLinkTarget(QStringLiteral("/proc/self/ns/net"));
        const QString path = QStringLiteral("/proc/%1/ns/net").arg(m_holder.processId());
        for (int i = 0; i < 100 && QFile::symLinkTarget(path) == own; ++i)
            QTest::qWait(10);
        m_netns = path;
        const QString pid = QString::number(m_holder.processId());
        return run("ip", {"link", "add", kHereLink, "type", "veth", "peer", "name", kThereLink}, why)
               && run("ip", {"link", "set", kThereLink, "netns", pid}, why)
               && run("ip", {"addr", "add", kHereAddress + "/24", "dev", kHereLink}, why)
               && run("ip", {"addr", "add", kHereLoopback + "/24", "dev", kHereLink}, why)
               && run(kRouteLoopback.first(), kRouteLoopback.mid(1), why)
               && run("ip", {"link", "set", kHereLink, "up"}, why) && there({"ip", "link", "set", "lo", "up"}, why)
               && there({"ip", "addr", "add", kThereAddress + "/24", "dev", kThereLink}, why)
               && there({"ip", "addr", "add", kThereLoopback + "/24", "dev", kThereLink}, why)
               && there(kRouteLoopback, why) && there({"ip", "link", "set", kThereLink, "up"}, why);
    }
    // What starts a program in the namespace.
    QStringList prefix() const { return {QStringLiteral("--net=") + m_netns}; }
    bool cut(bool on, QString *why)
    {
        const QString verb = on ? QStringLiteral("add") : QStringLiteral("del");
        return run("tc", {"qdisc", verb, "dev", kHereLink, "root", "blackhole"}, why)
               && there({"tc", "qdisc", verb, "dev", kThereLink, "root", "blackhole"}, why);
    }

private:
    bool there(const QStringList &command, QString *why)
    {
        return run(QStringLiteral("nsenter"), prefix() + command, why);
    }
    QProcess m_holder;
    QString m_netns;
};

// The times of a peer's events of one kind after `from`.
QList<qint64> timesAfter(const PeerProcess &peer, const QString &event, qint64 from)
{
    QList<qint64> out;
    for (const auto &[at, detail] : peer.all(event))
        if (at >= from)
            out.append(at);
    return out;
}

// Waits for `ready`; when it does not come, prints what the peers reported
// line by line (a failure message is cut short) and says false.
bool waitOrShow(const std::function<bool()> &ready, int timeoutMs, std::initializer_list<const PeerProcess *> peers)
{
    if (QTest::qWaitFor(ready, timeoutMs))
        return true;
    for (const PeerProcess *peer : peers)
        for (const QString &line : peer->log().split(QLatin1Char('\n')))
            qInfo().noquote() << line;
    return false;
}

QString figures(const QList<qint64> &values)
{
    QStringList out;
    for (qint64 v : values)
        out << QString::number(v);
    return out.join(QLatin1Char(' '));
}
} // namespace

class CallCutTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        NEED_OR_SKIP(!QString::fromUtf8(YURNTESK_CALL_PEER_PATH).isEmpty(),
                     QStringLiteral("the call peer (not built)"));
        NEED_OR_SKIP(g_namespaceMissing.isEmpty(), g_namespaceMissing);
        QString why;
        NEED_OR_SKIP(m_link.open(&why), QStringLiteral("a veth link into a namespace of its own: ") + why);
        NEED_OR_SKIP(m_link.cut(true, &why) && m_link.cut(false, &why),
                     QStringLiteral("the blackhole qdisc (tc) to cut a link: ") + why);
        NEED_OR_SKIP(m_pulse.start(&why), QStringLiteral("PulseAudio for the call: ") + why);
        QVERIFY2(m_pulse.startTone(&why), qPrintable(why));
        qputenv("GST_REGISTRY", m_registry.filePath(QStringLiteral("registry.bin")).toLocal8Bit());
        GstWebRtcEngine::missingElements();
        QVERIFY(m_server.http().listen(0, QHostAddress::AnyIPv4));
    }

    // Every cut shows "Reconnecting…" on both sides by 4.5 s: the silence
    // limit of 4 s counted from the last packet, whenever the cut comes.
    // Each cut ends once both show it; the call comes back by itself, and
    // the next cut follows once it held for the stable time.
    void reconnectingShowsInTimeAtEveryCut()
    {
        constexpr int kCuts = 10;
        constexpr qint64 kBoundMs = 4500;
        Call call;
        placeCall(call, QStringLiteral("a"), false, 200000);
        if (QTest::currentTestFailed())
            return;
        QList<qint64> here, there;
        for (int i = 0; i < kCuts; ++i) {
            // Anywhere between two looks of a watch that samples every 500 ms.
            QTest::qWait(int(QRandomGenerator::global()->bounded(500)));
            QString why;
            const qint64 cutAt = QDateTime::currentMSecsSinceEpoch();
            QVERIFY2(m_link.cut(true, &why), qPrintable(why));
            QVERIFY2(bothTell(call, "reconnecting", cutAt, 8000),
                     qPrintable(QStringLiteral("cut %1: no \"Reconnecting\u2026\" on both sides").arg(i + 1)));
            QVERIFY2(m_link.cut(false, &why), qPrintable(why));
            here << timesAfter(*call.caller, "reconnecting", cutAt).first() - cutAt;
            there << timesAfter(*call.callee, "reconnecting", cutAt).first() - cutAt;
            qInfo().noquote() << QStringLiteral(
                                     "cut %1: \"Reconnecting\u2026\" after %2 ms (side kept), %3 ms (side cut)")
                                     .arg(i + 1)
                                     .arg(here.last())
                                     .arg(there.last());
            QVERIFY2(bothTell(call, "reconnected", cutAt, 20000),
                     qPrintable(QStringLiteral("cut %1: not back on both sides").arg(i + 1)));
            // Past the stable time: a new cut opens a new reconnect window.
            QTest::qWait(6000);
        }
        qInfo().noquote() << "cut to \"Reconnecting\u2026\", ms: side kept" << figures(here) << "| side cut"
                          << figures(there);
        const qint64 worst =
            std::max(*std::max_element(here.begin(), here.end()), *std::max_element(there.begin(), there.end()));
        QVERIFY2(worst <= kBoundMs, qPrintable(QStringLiteral("%1 ms").arg(worst)));
        for (PeerProcess *side : {call.caller.get(), call.callee.get()})
            QVERIFY2(!side->has("phase", "CallPhase.ended"), qPrintable(side->log()));
    }

    // A cut of 20 s, of the caller or of the callee: once the network is
    // back the voice is heard both ways within two seconds, and an ICE
    // restart the call comes back by reaches the service within one
    // (neither side's requests from before the cut hold it back); the call
    // then stays up: no second drop, no second restart.
    void callComesBackSoonAfterALongCut_data()
    {
        QTest::addColumn<bool>("callerCut");
        QTest::newRow("the caller cut") << true;
        QTest::newRow("the callee cut") << false;
    }
    void callComesBackSoonAfterALongCut()
    {
        QFETCH(bool, callerCut);
        Call call;
        placeCall(call, callerCut ? QStringLiteral("b") : QStringLiteral("c"), callerCut, 120000);
        if (QTest::currentTestFailed())
            return;
        // Restarts come only after 12 s of call.
        QTest::qWait(13000);
        QString why;
        QVERIFY2(m_link.cut(true, &why), qPrintable(why));
        QTest::qWait(20000);
        const qsizetype offersBefore = restartOffers(call.callId);
        const qsizetype answersBefore = restartAnswers(call.callId);
        QVERIFY2(m_link.cut(false, &why), qPrintable(why));
        const qint64 backAt = QDateTime::currentMSecsSinceEpoch();
        std::optional<qint64> offerAt, answerAt;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            if (!offerAt && restartOffers(call.callId) > offersBefore)
                offerAt = now;
            if (!answerAt && restartAnswers(call.callId) > answersBefore)
                answerAt = now;
        });
        watch.start(10);
        QVERIFY(waitOrShow([&] { return call.caller->receivedRiseAt(backAt) && call.callee->receivedRiseAt(backAt); },
                           20000, {call.caller.get(), call.callee.get()}));
        // A restart answered after the voice came back would be a needless one.
        QTest::qWait(1500);
        watch.stop();
        const qint64 heard = std::max(*call.caller->receivedRiseAt(backAt), *call.callee->receivedRiseAt(backAt));
        const auto since = [backAt](const std::optional<qint64> &at) {
            return at ? QStringLiteral("%1 ms").arg(*at - backAt) : QStringLiteral("none");
        };
        qInfo().noquote() << QStringLiteral("network back to: restart offer %1 (%2 before), its answer %3, voice "
                                            "both ways %4 ms")
                                 .arg(since(offerAt))
                                 .arg(offersBefore - call.restartOffersBefore)
                                 .arg(since(answerAt))
                                 .arg(heard - backAt);
        if (answerAt) {
            QVERIFY2(*answerAt - backAt <= 1000,
                     qPrintable(QStringLiteral("restart answered %1 after the return").arg(since(answerAt))));
        }
        QVERIFY2(heard - backAt <= 2000,
                 qPrintable(QStringLiteral("voice both ways %1 ms after the return").arg(heard - backAt)));

        // The call stays up, with no second drop and no second restart.
        const qint64 upAt = QDateTime::currentMSecsSinceEpoch();
        const qsizetype offersAfter = restartOffers(call.callId);
        QTest::qWait(25000);
        for (PeerProcess *side : {call.caller.get(), call.callee.get()}) {
            QVERIFY2(timesAfter(*side, "reconnecting", upAt).isEmpty(), qPrintable(side->log()));
            QVERIFY2(!side->has("phase", "CallPhase.ended"), qPrintable(side->log()));
        }
        QCOMPARE(restartOffers(call.callId), offersAfter);
        QVERIFY(call.caller->receivedRiseAt(upAt + 20000) && call.callee->receivedRiseAt(upAt + 20000));
    }

private:
    struct Call {
        std::unique_ptr<PeerProcess> caller, callee;
        QString callId;
        qsizetype restartOffersBefore = 0;
    };

    // Alice calls bob and both connect; `callerCut` puts the caller behind
    // the link the test cuts, else the callee.
    void placeCall(Call &out, const QString &row, bool callerCut, int holdMs)
    {
        DevService &s = m_server;
        const QString aliceLogin = "alice" + row, bobLogin = "bob" + row;
        const qint64 alice = s.addUser(aliceLogin, aliceLogin + "@demo.test", kPassword, "Alice");
        const qint64 bob = s.addUser(bobLogin, bobLogin + "@demo.test", kPassword, "Bob");
        const qint64 chat = s.chat.addConversation({alice, bob});
        // Both reach the service on this end of the link.
        const QString api = QStringLiteral("http://%1:%2/api").arg(kHereLoopback).arg(s.port());
        const QString peer = QString::fromUtf8(YURNTESK_CALL_PEER_PATH);
        auto start = [&](const QString &name, bool cutSide, const QStringList &args) {
            auto process = std::make_unique<PeerProcess>(name, cutSide ? QStringLiteral("nsenter") : peer);
            process->start(api, cutSide ? m_link.prefix() + QStringList{peer} + args : args);
            return process;
        };
        // The callee's --hold-ms only keeps its process for as long.
        out.callee =
            start(QStringLiteral("bob"), !callerCut,
                  {"--login", bobLogin, "--password", kPassword, "--answer", "--hold-ms", QString::number(holdMs)});
        QTRY_VERIFY2_WITH_TIMEOUT(out.callee->has("polling"), qPrintable(out.callee->log()), 15000);
        out.caller = start(QStringLiteral("alice"), callerCut,
                           {"--login", aliceLogin, "--password", kPassword, "--call", QString::number(chat), "--to",
                            QString::number(bob), "--hold-ms", QString::number(holdMs)});
        QTRY_VERIFY2_WITH_TIMEOUT(out.caller->has("phase", "CallPhase.connected")
                                      && out.callee->has("phase", "CallPhase.connected"),
                                  qPrintable(out.caller->log() + "\n" + out.callee->log()), 20000);
        // Voice flows both ways before any cut: a side that never received
        // is left to the connect limits, not the silence watch.
        const qint64 connectedAt = *out.caller->at("phase", "CallPhase.connected");
        QTRY_VERIFY2_WITH_TIMEOUT(out.caller->receivedRiseAt(connectedAt) && out.callee->receivedRiseAt(connectedAt),
                                  qPrintable(out.caller->log() + "\n" + out.callee->log()), 10000);
        for (const auto &[at, detail] : out.caller->all(QStringLiteral("call-id")))
            out.callId = detail.trimmed();
        QVERIFY(!out.callId.isEmpty());
        out.restartOffersBefore = restartOffers(out.callId);
    }

    // Both sides report the event after `from` within the time.
    static bool bothTell(const Call &call, const char *event, qint64 from, int timeoutMs)
    {
        return waitOrShow(
            [&] {
                return !timesAfter(*call.caller, event, from).isEmpty()
                       && !timesAfter(*call.callee, event, from).isEmpty();
            },
            timeoutMs, {call.caller.get(), call.callee.get()});
    }

    qsizetype restartOffers(const QString &callId)
    {
        qsizetype n = 0;
        for (const DevRequest &r : m_server.http().requestsTo("POST", QStringLiteral("/api/call/offer"))) {
            const QJsonObject body = QJsonDocument::fromJson(r.body).object();
            n += body.value("restart").toBool() && body.value("call_id").toString() == callId ? 1 : 0;
        }
        return n;
    }
    qsizetype restartAnswers(const QString &callId)
    {
        qsizetype n = 0;
        for (const DevRequest &r : m_server.http().requestsTo("POST", QStringLiteral("/api/call/answer")))
            n += QJsonDocument::fromJson(r.body).object().value("call_id").toString() == callId ? 1 : 0;
        return n;
    }

    CutLink m_link;
    DevService m_server;
    PulseDaemon m_pulse;
    QTemporaryDir m_registry;
};

int main(int argc, char **argv)
{
    // Before any thread: the namespace is the calling thread's alone.
    g_namespaceMissing = enterOwnNetwork();
    QGuiApplication app(argc, argv);
    CallCutTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_call_cut.moc"
