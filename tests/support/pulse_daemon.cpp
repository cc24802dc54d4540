#include "support/pulse_daemon.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QtTest>

#include <cmath>

#include <signal.h>
#include <unistd.h>
#include <sys/prctl.h>

bool PulseDaemon::start(QString *why)
{
    if (!m_dir.isValid()) {
        *why = QStringLiteral("no temporary folder");
        return false;
    }
    const QString runtime = m_dir.path();
    QDir().mkpath(runtime + QStringLiteral("/pulse"));
    const QString socket = runtime + QStringLiteral("/pulse/native");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), runtime + QStringLiteral("/pulse"));
    env.insert(QStringLiteral("HOME"), runtime);
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // Even a crashed test must not leave the daemon behind.
    m_process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_process.start(QStringLiteral("pulseaudio"),
                    {QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"), QStringLiteral("-n"),
                     QStringLiteral("--use-pid-file=no"), QStringLiteral("--disable-shm=yes"),
                     QStringLiteral("--log-target=stderr"), QStringLiteral("-L"),
                     QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + socket,
                     QStringLiteral("-L"), QStringLiteral("module-null-sink sink_name=voice_test_sink"),
                     QStringLiteral("-L"), QStringLiteral("module-null-source source_name=voice_test_source"),
                     QStringLiteral("-L"), QStringLiteral("module-null-sink sink_name=voice_test_tone")});
    if (!m_process.waitForStarted(5000)) {
        *why = QStringLiteral("pulseaudio could not be run: ") + m_process.errorString();
        return false;
    }
    for (int i = 0; i < 100 && !QFile::exists(socket); ++i) {
        if (m_process.state() != QProcess::Running)
            break;
        QTest::qWait(50);
    }
    if (!QFile::exists(socket) || m_process.state() != QProcess::Running) {
        *why = QStringLiteral("pulseaudio did not start: ") + QString::fromLocal8Bit(m_process.readAll()).right(400);
        stop();
        return false;
    }
    m_server = QStringLiteral("unix:") + socket;
    qputenv("PULSE_SERVER", m_server.toUtf8());
    qputenv("PULSE_RUNTIME_PATH", (runtime + QStringLiteral("/pulse")).toUtf8());
    // The silent devices stay the defaults; the tone's sink is only played into.
    for (const QStringList &args :
         {QStringList{QStringLiteral("set-default-sink"), QStringLiteral("voice_test_sink")},
          QStringList{QStringLiteral("set-default-source"), QStringLiteral("voice_test_source")}}) {
        QProcess pactl;
        pactl.start(QStringLiteral("pactl"), args);
        if (!pactl.waitForFinished(5000) || pactl.exitCode() != 0) {
            *why = QStringLiteral("pactl %1 failed").arg(args.join(QLatin1Char(' ')));
            stop();
            return false;
        }
    }
    return true;
}

bool PulseDaemon::startTone(QString *why)
{
    // Ten seconds of a 440 Hz sine at a fifth of full scale, played again
    // and again into one stream, so the microphone never waits for a new
    // player to start.
    const QString toneFile = m_dir.path() + QStringLiteral("/tone.raw");
    QFile tone(toneFile);
    if (!tone.open(QIODevice::WriteOnly)) {
        *why = QStringLiteral("no tone file");
        stop();
        return false;
    }
    constexpr int kRate = 48000;
    QByteArray samples(kRate * 10 * 2, Qt::Uninitialized);
    auto *out = reinterpret_cast<qint16 *>(samples.data());
    for (int i = 0; i < kRate * 10; ++i)
        out[i] = qint16(0.2 * 32767 * std::sin(2 * M_PI * 440.0 * i / kRate));
    tone.write(samples);
    tone.close();
    // Its own process group, so stop() ends the player with the loop.
    m_tone.setChildProcessModifier([] {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        setpgid(0, 0);
    });
    // A null sink renders as far ahead as its streams let it (2 s for a
    // player that asks for nothing), and its monitor gives a microphone
    // opened meanwhile its first sound only when that block is done: the
    // player asks for a short latency, so a microphone starts promptly as a
    // real one does. cat's loop ends once the player is gone.
    m_tone.start(QStringLiteral("sh"),
                 {QStringLiteral("-c"),
                  QStringLiteral("while cat \"$1\"; do :; done | pacat --playback --device=voice_test_tone "
                                 "--format=s16le --rate=48000 --channels=1 --latency-msec=300"),
                  QStringLiteral("tone"), toneFile});
    if (!m_tone.waitForStarted(5000)) {
        *why = QStringLiteral("the tone could not be played: ") + m_tone.errorString();
        stop();
        return false;
    }
    // The sink's first block, rendered before the player came, holds
    // silence: the tone is ready once the microphone hears it.
    QProcess listen;
    listen.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    listen.start(QStringLiteral("parec"),
                 {QStringLiteral("--device=") + QString::fromLatin1(kToneInput), QStringLiteral("--raw"),
                  QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"),
                  QStringLiteral("--latency-msec=10")});
    bool heard = false;
    QElapsedTimer waited;
    waited.start();
    while (!heard && listen.waitForReadyRead(5000) && waited.elapsed() < 5000) {
        const QByteArray read = listen.readAllStandardOutput();
        const auto *s = reinterpret_cast<const qint16 *>(read.constData());
        for (qsizetype i = 0; i < read.size() / 2 && !heard; ++i)
            heard = std::abs(s[i]) > 1000;
    }
    listen.kill();
    listen.waitForFinished(3000);
    if (!heard) {
        *why = QStringLiteral("the tone microphone stayed silent");
        stop();
        return false;
    }
    return true;
}

void PulseDaemon::stop()
{
    if (m_tone.state() != QProcess::NotRunning) {
        ::kill(-pid_t(m_tone.processId()), SIGKILL);
        m_tone.waitForFinished(3000);
    }
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}
