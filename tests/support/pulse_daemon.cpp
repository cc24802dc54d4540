#include "support/pulse_daemon.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QtTest>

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
                     // Loaded last, so the silent source stays the default and the first listed.
                     QStringLiteral("-L"), QStringLiteral("module-sine-source source_name=voice_test_tone frequency=440")});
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
        *why = QStringLiteral("pulseaudio did not start: ")
            + QString::fromLocal8Bit(m_process.readAll()).right(400);
        stop();
        return false;
    }
    qputenv("PULSE_SERVER", (QStringLiteral("unix:") + socket).toUtf8());
    qputenv("PULSE_RUNTIME_PATH", (runtime + QStringLiteral("/pulse")).toUtf8());
    return true;
}

void PulseDaemon::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}
