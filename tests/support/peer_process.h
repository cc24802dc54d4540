#pragma once

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>
#include <utility>

// One headless call peer process (tests/peer) with its own profile folders,
// and the lines it reported: "<ms> <event> <detail>".
class PeerProcess {
public:
    PeerProcess(QString name, QString executable);
    ~PeerProcess();
    // Extra environment on top of the test's own (e.g. the test camera).
    void start(const QString &apiBase, const QStringList &args, const QStringList &extraEnv = {});
    // The time of the first line with this event (and detail), or none.
    std::optional<qint64> at(const QString &event, const QString &detail = {}) const;
    bool has(const QString &event, const QString &detail = {}) const { return at(event, detail).has_value(); }
    // Every line of the event, in order: its time and detail.
    QList<std::pair<qint64, QString>> all(const QString &event) const;
    // The details of every line with this event, in order.
    QStringList details(const QString &event) const;
    // When the voice packets the peer counted (its level lines) were first
    // seen higher than at its first reading after `from`; none if not yet.
    std::optional<qint64> receivedRiseAt(qint64 from) const;
    // What the peer reported, for a failure message. The level readings
    // (five a second) are left out unless asked for: a failure message is
    // cut short, and they would hide the lines that tell what happened.
    QString log(bool withLevels = false) const;
    QProcess &process() { return m_process; }

private:
    QString m_name;
    QString m_executable;
    QTemporaryDir m_home;
    QProcess m_process;
    QStringList m_lines;
};
