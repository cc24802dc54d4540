// Call set-up as two people see it, two processes over loopback: from the
// caller's click (its call page up) to the callee's ringing page, and from
// the callee's accept to connected on each side. Each round is a fresh pair
// of call peers (tests/peer), so every round pays the first load of
// GStreamer's WebRTC elements as a first call of the day would. The rounds
// share one GStreamer plugin registry, built before the first: a machine
// keeps it between runs, and a fresh one per round would time the plugin
// scan after an install instead of a call. Median of five rounds. Then one
// long call whose transport is cut for 15 s (both processes drop every call
// packet while a file exists) and restored: the time from the restore to
// each side's restarted ICE session being up. Needs pulseaudio (a private
// daemon with null devices).
#include "dev_service.h"
#include "plugins/gstcall/gst_webrtc_engine.h"

#include "support/pulse_daemon.h"
#include "support/wait_for.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdio>

#ifndef YURNTESK_CALL_PEER_PATH
#define YURNTESK_CALL_PEER_PATH ""
#endif

namespace {
constexpr int kRounds = 5;

// The restart round: the call runs this long before the cut (an ICE
// restart is only tried 12 s after connecting), the cut lasts the second.
constexpr int kBeforeCutMs = 13000;
constexpr int kCutMs = 15000;

struct Peer {
    QTemporaryDir home;
    QProcess process;
    QStringList lines;
    // The engine's log, each line with the time it came in.
    QList<std::pair<qint64, QString>> logLines;
    QString netCutFile;

    void start(const QString &api, const QStringList &args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
        env.insert(QStringLiteral("YURNTESK_API_BASE"), api);
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false;qt.*=false"));
        if (!netCutFile.isEmpty())
            env.insert(QStringLiteral("YURNTESK_TEST_NET_CUT_FILE"), netCutFile);
        process.setProcessEnvironment(env);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            process.setReadChannel(QProcess::StandardOutput);
            while (process.canReadLine())
                lines << QString::fromUtf8(process.readLine()).trimmed();
        });
        QObject::connect(&process, &QProcess::readyReadStandardError, [this] {
            process.setReadChannel(QProcess::StandardError);
            while (process.canReadLine())
                logLines.append({QDateTime::currentMSecsSinceEpoch(), QString::fromUtf8(process.readLine()).trimmed()});
            process.setReadChannel(QProcess::StandardOutput);
        });
        process.start(QString::fromUtf8(YURNTESK_CALL_PEER_PATH), args);
    }
    std::optional<qint64> at(const QString &event, const QString &detail = {}) const
    {
        for (const QString &line : lines) {
            const QStringList parts = line.split(QLatin1Char(' '));
            if (parts.size() >= 2 && parts.at(1) == event
                && (detail.isEmpty() || parts.mid(2).join(QLatin1Char(' ')) == detail))
                return parts.at(0).toLongLong();
        }
        return std::nullopt;
    }
    ~Peer()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
};

qint64 median(QList<qint64> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? -1 : v.at(v.size() / 2);
}

std::optional<qint64> loggedAfter(const Peer &peer, qint64 since, const QString &text)
{
    for (const auto &[at, line] : peer.logLines)
        if (at >= since && line.contains(text))
            return at;
    return std::nullopt;
}

// One call cut for kCutMs and restored; prints what it measured.
void restartRound(const QString &password)
{
    DevService server;
    if (!server.start(0))
        return;
    const qint64 alice = server.addUser("alice", "alice@demo.test", password, "Alice");
    const qint64 bob = server.addUser("bob", "bob@demo.test", password, "Bob");
    const qint64 chat = server.chat.addConversation({alice, bob});
    QTemporaryDir cutDir;
    const QString cutFile = cutDir.filePath(QStringLiteral("net-cut"));
    Peer b, a;
    b.netCutFile = a.netCutFile = cutFile;
    b.start(server.apiBase(), {"--login", "bob", "--password", password, "--answer"});
    if (!waitFor([&] { return b.at("polling").has_value(); }, 10000))
        return;
    const int holdMs = kBeforeCutMs + kCutMs + 15000;
    a.start(server.apiBase(), {"--login", "alice", "--password", password, "--call", QString::number(chat), "--to",
                               QString::number(bob), "--hold-ms", QString::number(holdMs)});
    if (!waitFor([&] { return a.at("phase", "CallPhase.connected") && b.at("phase", "CallPhase.connected"); }, 20000)) {
        std::printf("restart round: the call did not connect\n");
        return;
    }
    waitFor([] { return false; }, kBeforeCutMs);
    QFile cut(cutFile);
    if (!cut.open(QIODevice::WriteOnly))
        return;
    cut.close();
    waitFor([] { return false; }, kCutMs);
    const qint64 restored = QDateTime::currentMSecsSinceEpoch();
    QFile::remove(cutFile);
    const QString up = QStringLiteral("restarted ICE session connected");
    const bool back = waitFor(
        [&] {
            return (loggedAfter(a, restored, up) && loggedAfter(b, restored, up)) || a.at("phase", "CallPhase.ended")
                   || b.at("phase", "CallPhase.ended");
        },
        20000);
    const std::optional<qint64> callerUp = loggedAfter(a, restored, up);
    const std::optional<qint64> calleeUp = loggedAfter(b, restored, up);
    // Back means the call goes on: neither side ends it in the next seconds.
    const bool goesOn =
        back && callerUp && calleeUp
        && !waitFor([&] { return a.at("phase", "CallPhase.ended") || b.at("phase", "CallPhase.ended"); }, 3000);
    if (goesOn) {
        std::printf("transport cut %d ms, restored: connected again after callee %lld ms, caller %lld ms\n", kCutMs,
                    *calleeUp - restored, *callerUp - restored);
    } else {
        std::printf("transport cut %d ms, restored: the call did not come back (%s)\n", kCutMs,
                    a.at("phase", "CallPhase.ended") ? "it ended" : "no restarted session");
    }
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString why;
    PulseDaemon pulse;
    if (QString::fromUtf8(YURNTESK_CALL_PEER_PATH).isEmpty() || !pulse.start(&why)) {
        std::fprintf(stderr, "bench_call_e2e: cannot run: %s\n", qPrintable(why));
        return 1;
    }
    QTemporaryDir registry;
    qputenv("GST_REGISTRY", registry.filePath(QStringLiteral("registry.bin")).toLocal8Bit());
    if (const QStringList missing = GstWebRtcEngine::missingElements(CaptureSpec::Origin::Device); !missing.isEmpty())
        std::fprintf(stderr, "bench_call_e2e: missing elements: %s\n", qPrintable(missing.join(QLatin1Char(' '))));
    const QString password = QString::fromLatin1(DevService::kDemoPassword);
    QList<qint64> ring, calleeConnect, callerConnect;
    for (int round = 0; round < kRounds; ++round) {
        DevService server;
        if (!server.start(0))
            return 1;
        const qint64 alice = server.addUser("alice", "alice@demo.test", password, "Alice");
        const qint64 bob = server.addUser("bob", "bob@demo.test", password, "Bob");
        const qint64 chat = server.chat.addConversation({alice, bob});
        Peer b, a;
        b.start(server.apiBase(), {"--login", "bob", "--password", password, "--answer"});
        if (!waitFor([&] { return b.at("polling").has_value(); }, 10000))
            return 1;
        a.start(server.apiBase(), {"--login", "alice", "--password", password, "--call", QString::number(chat), "--to",
                                   QString::number(bob), "--hold-ms", "300"});
        const bool ok = waitFor(
            [&] {
                return a.at("phase", "CallPhase.connected") && b.at("phase", "CallPhase.connected")
                       && a.at("page-closed");
            },
            20000);
        if (!ok) {
            std::fprintf(stderr, "round %d did not connect:\n%s\n%s\n", round, qPrintable(a.lines.join('\n')),
                         qPrintable(b.lines.join('\n')));
            return 1;
        }
        ring << *b.at("page", "incoming") - *a.at("page", "outgoing");
        calleeConnect << *b.at("phase", "CallPhase.connected") - *b.at("accept");
        callerConnect << *a.at("phase", "CallPhase.connected") - *b.at("accept");
        waitFor([&] { return a.process.state() == QProcess::NotRunning && b.process.state() == QProcess::NotRunning; },
                5000);
        std::printf("round %d: ring %lld ms, connected callee %lld ms, caller %lld ms\n", round, ring.last(),
                    calleeConnect.last(), callerConnect.last());
    }
    std::printf("median of %d: click to ringing page %lld ms; accept to connected: callee %lld ms, caller %lld ms\n",
                kRounds, median(ring), median(calleeConnect), median(callerConnect));
    restartRound(password);
    return 0;
}
