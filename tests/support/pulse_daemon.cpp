#include "support/pulse_daemon.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QtTest>

#include <cmath>

#include <signal.h>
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
    // whenever it ends.
    m_toneFile = m_dir.path() + QStringLiteral("/tone.raw");
    QFile tone(m_toneFile);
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
    QObject::connect(&m_tone, &QProcess::finished, &m_tone, [this] {
        if (!m_stopping)
            playTone();
    });
    playTone();
    if (!m_tone.waitForStarted(5000)) {
        *why = QStringLiteral("pacat could not be run: ") + m_tone.errorString();
        stop();
        return false;
    }
    return true;
}

void PulseDaemon::playTone()
{
    m_tone.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_tone.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--device=voice_test_tone"),
                                           QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
                                           QStringLiteral("--channels=1"), m_toneFile});
}

void PulseDaemon::stop()
{
    m_stopping = true;
    if (m_tone.state() != QProcess::NotRunning) {
        m_tone.kill();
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
