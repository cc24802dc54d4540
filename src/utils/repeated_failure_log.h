#pragma once

#include <QHash>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

// Keeps a failure that repeats on every tick of a poller (every 80 ms for
// the call poll) from filling the log: the first one is logged, the same one
// again at most once per interval with how often it came meanwhile, and a
// different one at once.
class RepeatedFailureLog {
public:
    // Monotonic milliseconds; tests move it by hand.
    using Clock = std::function<qint64()>;

    explicit RepeatedFailureLog(std::chrono::milliseconds interval = std::chrono::minutes(1), Clock clock = {});

    // The line to log for this failure now, or none to stay quiet.
    std::optional<QString> failed(const QString &failure);
    // The poller worked again: the next failure is logged at once. Returns a
    // closing line when failures went unlogged since the last line.
    std::optional<QString> succeeded();

private:
    qint64 now() const;

    std::chrono::milliseconds m_interval;
    Clock m_clock;
    std::optional<QString> m_last;
    qint64 m_loggedAt = 0;
    int m_unlogged = 0;
};

// One RepeatedFailureLog per key (a request's verb and path, say), so each
// poller's failures are counted apart. The keys are capped: past the cap the
// oldest counts are dropped and a failure is logged at once again.
class RepeatedFailureLogs {
public:
    explicit RepeatedFailureLogs(std::chrono::milliseconds interval = std::chrono::minutes(1),
                                 RepeatedFailureLog::Clock clock = {});

    std::optional<QString> failed(const QString &key, const QString &failure);
    std::optional<QString> succeeded(const QString &key);

private:
    static constexpr qsizetype kMaxKeys = 64;
    std::chrono::milliseconds m_interval;
    RepeatedFailureLog::Clock m_clock;
    QHash<QString, RepeatedFailureLog> m_logs;
};
