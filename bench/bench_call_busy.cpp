// The far end's voice on a busy machine: a 60 s call between two call peers
// (tests/peer), both pinned to the same cores while stress-ng keeps every one
// of those cores busy, the caller talking a 440 Hz tone. Prints how many
// 100 ms windows of what the callee's speaker played fell 6 dB under the
// median, beside the floor: a bare GStreamer Opus loopback (encode, payload,
// jitter buffer, decode, the same sound server) under the same load, which
// shows what the machine itself allows. Needs pulseaudio, pulseaudio-utils
// and stress-ng (Debian packages).
//
//   bench_call_busy [--cores 0-3] [--seconds 60]
#include "dev_service.h"

#include "support/peer_process.h"
#include "support/played_level.h"
#include "support/pulse_daemon.h"
#include "support/wait_for.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>

#include <cstdio>

#include <signal.h>
#include <sys/prctl.h>

#ifndef YURNTESK_CALL_PEER_PATH
#define YURNTESK_CALL_PEER_PATH ""
#endif

namespace {
int coreCount(const QString &cores)
{
    int n = 0;
    for (const QString &part : cores.split(QLatin1Char(','))) {
        const QStringList range = part.split(QLatin1Char('-'));
        n += range.size() == 2 ? range.at(1).toInt() - range.at(0).toInt() + 1 : 1;
    }
    return n;
}

// The floor: the tone through Opus and RTP into a jitter buffer and out to
// the speaker, in one process, for the given time (run pinned, as a child).
int runLoopback(int seconds)
{
    gst_init(nullptr, nullptr);
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(
        "pulsesrc device=voice_test_tone.monitor ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 "
        "! opusenc bitrate=48000 frame-size=20 ! rtpopuspay ! rtpjitterbuffer latency=200 ! rtpopusdepay "
        "! opusdec plc=true ! audioconvert ! audioresample ! pulsesink device=voice_test_sink",
        &error);
    if (!pipeline) {
        std::fprintf(stderr, "loopback: %s\n", error ? error->message : "not built");
        return 1;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *message = gst_bus_timed_pop_filtered(bus, GstClockTime(seconds) * GST_SECOND,
                                                     GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return 0;
}

// stress-ng with one CPU worker per core, pinned to those cores.
struct Load {
    QProcess process;
    bool start(const QString &cores)
    {
        process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process.start(QStringLiteral("stress-ng"), {QStringLiteral("--cpu"), QString::number(coreCount(cores)),
                                                    QStringLiteral("--taskset"), cores, QStringLiteral("--quiet")});
        return process.waitForStarted(5000);
    }
    ~Load()
    {
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(3000);
    }
};

PlayedLevel::Check floorUnderLoad(const QString &cores, int seconds)
{
    PlayedLevel played;
    QString why;
    if (!played.start(&why))
        return {};
    Load load;
    if (!load.start(cores))
        return {};
    QProcess loop;
    loop.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    loop.start(QStringLiteral("taskset"), {QStringLiteral("-c"), cores, QCoreApplication::applicationFilePath(),
                                           QStringLiteral("--loopback"), QString::number(seconds)});
    const qint64 from = QDateTime::currentMSecsSinceEpoch() + 2000;
    waitFor([&] { return loop.state() == QProcess::NotRunning; }, (seconds + 10) * 1000);
    return PlayedLevel::check(played.between(from, QDateTime::currentMSecsSinceEpoch() - 500));
}

PlayedLevel::Check callUnderLoad(const QString &cores, int seconds)
{
    PlayedLevel played;
    QString why;
    if (!played.start(&why))
        return {};
    DevService server;
    if (!server.start(0))
        return {};
    const QString password = QString::fromLatin1(DevService::kDemoPassword);
    const qint64 alice = server.addUser("alice", "alice@demo.test", password, "Alice");
    const qint64 bob = server.addUser("bob", "bob@demo.test", password, "Bob");
    const qint64 chat = server.chat.addConversation({alice, bob});
    Load load;
    if (!load.start(cores))
        return {};
    // Both peers on the loaded cores: taskset runs the peer itself.
    const QString peer = QString::fromUtf8(YURNTESK_CALL_PEER_PATH);
    PeerProcess b(QStringLiteral("bob"), QStandardPaths::findExecutable(QStringLiteral("taskset")));
    const QStringList env{QStringLiteral("QT_QPA_PLATFORM=offscreen")};
    b.start(server.apiBase(), {"-c", cores, peer, "--login", "bob", "--password", password, "--answer"}, env);
    if (!waitFor([&] { return b.has("polling"); }, 20000))
        return {};
    PeerProcess a(QStringLiteral("alice"), QStandardPaths::findExecutable(QStringLiteral("taskset")));
    a.start(server.apiBase(),
            {"-c", cores, peer, "--login", "alice", "--password", password, "--call", QString::number(chat), "--to",
             QString::number(bob), "--hold-ms", QString::number(seconds * 1000), "--input",
             QString::fromLatin1(PulseDaemon::kToneInput)},
            env);
    if (!waitFor([&] { return b.has("phase", "CallPhase.connected"); }, 30000)) {
        std::fprintf(stderr, "the call did not connect:\n%s\n%s\n", qPrintable(a.log()), qPrintable(b.log()));
        return {};
    }
    waitFor([&] { return a.has("hangup"); }, (seconds + 20) * 1000);
    const qint64 from = *b.at("phase", "CallPhase.connected") + 1500;
    const qint64 to = a.at("hangup").value_or(QDateTime::currentMSecsSinceEpoch()) - 300;
    waitFor([&] { return a.process().state() == QProcess::NotRunning; }, 15000);
    return PlayedLevel::check(played.between(from, to));
}
} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && QByteArray(argv[1]) == "--loopback")
        return runLoopback(QByteArray(argv[2]).toInt());
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions(
        {{QStringLiteral("cores"), QStringLiteral("cores to run on and load"), QStringLiteral("list"),
          QStringLiteral("0-3")},
         {QStringLiteral("seconds"), QStringLiteral("call length"), QStringLiteral("s"), QStringLiteral("60")}});
    parser.process(app);
    const QString cores = parser.value(QStringLiteral("cores"));
    const int seconds = parser.value(QStringLiteral("seconds")).toInt();
    if (QStandardPaths::findExecutable(QStringLiteral("stress-ng")).isEmpty()
        || QString::fromUtf8(YURNTESK_CALL_PEER_PATH).isEmpty()) {
        std::fprintf(stderr, "bench_call_busy needs stress-ng and the call peer\n");
        return 1;
    }
    PulseDaemon pulse;
    QString why;
    if (!pulse.start(&why) || !pulse.startTone(&why)) {
        std::fprintf(stderr, "bench_call_busy: %s\n", qPrintable(why));
        return 1;
    }
    QTemporaryDir registry;
    qputenv("GST_REGISTRY", registry.filePath(QStringLiteral("registry.bin")).toLocal8Bit());
    const PlayedLevel::Check floor = floorUnderLoad(cores, seconds);
    std::printf("floor (bare Opus loopback) on cores %s, all busy, %d s: %s\n", qPrintable(cores), seconds,
                qPrintable(floor.text));
    std::fflush(stdout);
    const PlayedLevel::Check call = callUnderLoad(cores, seconds);
    std::printf("call between two processes on cores %s, all busy, %d s: %s\n", qPrintable(cores), seconds,
                qPrintable(call.text));
    std::printf("windows 6 dB under the median: call %d, floor %d\n", call.low, floor.low);
    return 0;
}
