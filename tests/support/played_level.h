#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>

#include <utility>

// What a call plays, read from the monitor of PulseDaemon's default sink
// (start() after PulseDaemon::start()): the RMS level in dBFS of every
// 100 ms, with the time it was read. Dropouts show as windows far under
// the tone's level: a null sink plays silence for what a client failed to
// write in time.
class PlayedLevel {
public:
    ~PlayedLevel() { stop(); }
    // server: the sound server to read (PulseDaemon::server()); the
    // process's own when empty.
    bool start(QString *why, const QString &server = {});
    void stop();
    // The levels read from `from` to `to` (ms since the epoch).
    QList<double> between(qint64 from, qint64 to) const;

    struct Check {
        bool ok = false;
        double median = -120;
        double lowest = -120;
        int low = 0; // windows more than 6 dB under the median
        QString text;
    };
    // The tone is heard (median above -40 dBFS) and no 100 ms window falls
    // more than 6 dB under the median.
    static Check check(const QList<double> &levels);

private:
    void read();
    QProcess m_process;
    QByteArray m_pending;
    QList<std::pair<qint64, double>> m_levels;
};
