/*
 * Records the monitor of voice_test_sink through a parec child process and turns its raw samples
 * into one loudness figure per 100 ms. start() launches the recorder and ties its output to
 * read(), which appends timed levels. between() picks a time span out of them, and check() judges
 * such a list without touching the object. Readings grow while Qt handles the child's output, so
 * the test has to keep its event loop running.
 */
#include "support/played_level.h"

#include <QDateTime>
#include <QProcessEnvironment>

#include <algorithm>
#include <cmath>

#include <signal.h>
#include <sys/prctl.h>

bool PlayedLevel::start(QString *why, const QString &server)
{
    if (!server.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), server);
        m_process.setProcessEnvironment(env);
    }
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] { read(); });
    // Runs in the child before parec starts: the kernel kills the recorder when the test dies,
    // even by a crash.
    m_process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_process.start(QStringLiteral("parec"),
                    {QStringLiteral("--device=voice_test_sink.monitor"), QStringLiteral("--raw"),
                     QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"),
                     QStringLiteral("--latency-msec=20")});
    if (!m_process.waitForStarted(5000)) {
        *why = QStringLiteral("parec (pulseaudio-utils) could not be run");
        return false;
    }
    return true;
}

void PlayedLevel::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(3000);
}

QList<double> PlayedLevel::between(qint64 from, qint64 to) const
{
    QList<double> out;
    for (const auto &[at, db] : m_levels)
        if (at >= from && at <= to)
            out.append(db);
    return out;
}

void PlayedLevel::read()
{
    m_pending += m_process.readAllStandardOutput();
    constexpr int kSamples = 4800; // 100 ms of 16-bit mono at 48 kHz
    // A window is 9600 bytes. Output comes in pieces of any size, so the rest waits in m_pending
    // for the next call.
    while (m_pending.size() >= kSamples * 2) {
        const auto *s = reinterpret_cast<const qint16 *>(m_pending.constData());
        double sum = 0;
        for (int i = 0; i < kSamples; ++i)
            sum += double(s[i]) * s[i];
        const double rms = std::sqrt(sum / kSamples) / 32768.0;
        // Digital silence has no logarithm, so it is entered as -120. A sine at a fifth of full
        // scale has an RMS of about 0.141, which gives -17 dBFS.
        m_levels.append({QDateTime::currentMSecsSinceEpoch(), rms > 0 ? 20 * std::log10(rms) : -120.0});
        m_pending.remove(0, kSamples * 2);
    }
}

PlayedLevel::Check PlayedLevel::check(const QList<double> &levels)
{
    Check c;
    if (levels.size() < 10) {
        c.text = QStringLiteral("only %1 level readings").arg(levels.size());
        return c;
    }
    QList<double> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    c.median = sorted.at(sorted.size() / 2);
    c.lowest = sorted.first();
    // With a median of -17 dBFS, a window under -23 counts as a dropout.
    for (double db : levels)
        c.low += db < c.median - 6.0 ? 1 : 0;
    c.ok = c.median > -40.0 && c.low == 0;
    c.text = QStringLiteral("played level over %1 windows: median %2 dBFS, lowest %3 dBFS, %4 windows more than "
                            "6 dB under the median")
                 .arg(levels.size())
                 .arg(c.median, 0, 'f', 1)
                 .arg(c.lowest, 0, 'f', 1)
                 .arg(c.low);
    return c;
}
