/*
 * Decides which failures of a poller deserve a log line; the line is returned and the caller
 * writes it. RepeatedFailureLog compares each failure with the last one and counts the repeats it
 * holds back. RepeatedFailureLogs keeps one such object per key, made at the key's first failure
 * and erased at its next success.
 */
#include "utils/repeated_failure_log.h"

#include <QElapsedTimer>

namespace {
qint64 steadyMs()
{
    static QElapsedTimer started = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return started.elapsed();
}
} // namespace

RepeatedFailureLog::RepeatedFailureLog(std::chrono::milliseconds interval, Clock clock)
    : m_interval(interval)
    , m_clock(std::move(clock))
{
}

qint64 RepeatedFailureLog::now() const
{
    return m_clock ? m_clock() : steadyMs();
}

std::optional<QString> RepeatedFailureLog::failed(const QString &failure)
{
    const qint64 t = now();
    // With no last failure stored this is true for any text. A changed text also drops the count
    // of the old one's repeats.
    if (m_last != failure) {
        m_last = failure;
        m_loggedAt = t;
        m_unlogged = 0;
        return failure;
    }
    // The present failure is counted too: one every 10 s, with the default minute, gives "6 more
    // times" at 60 s.
    ++m_unlogged;
    if (t - m_loggedAt < qint64(m_interval.count()))
        return std::nullopt;
    const QString line = QStringLiteral("%1 (%2 more times since it was last logged)").arg(failure).arg(m_unlogged);
    m_loggedAt = t;
    m_unlogged = 0;
    return line;
}

std::optional<QString> RepeatedFailureLog::succeeded()
{
    if (!m_last)
        return std::nullopt;
    std::optional<QString> line;
    if (m_unlogged > 0)
        line = QStringLiteral("%1 (%2 more times, then it worked again)").arg(*m_last).arg(m_unlogged);
    m_last.reset();
    m_unlogged = 0;
    return line;
}

RepeatedFailureLogs::RepeatedFailureLogs(std::chrono::milliseconds interval, RepeatedFailureLog::Clock clock)
    : m_interval(interval)
    , m_clock(std::move(clock))
{
}

std::optional<QString> RepeatedFailureLogs::failed(const QString &key, const QString &failure)
{
    auto it = m_logs.find(key);
    if (it == m_logs.end()) {
        // A 65th key empties the whole table, held-back counts included.
        if (m_logs.size() >= kMaxKeys)
            m_logs.clear();
        it = m_logs.insert(key, RepeatedFailureLog(m_interval, m_clock));
    }
    return it->failed(failure);
}

std::optional<QString> RepeatedFailureLogs::succeeded(const QString &key)
{
    const auto it = m_logs.find(key);
    if (it == m_logs.end())
        return std::nullopt;
    std::optional<QString> line = it->succeeded();
    m_logs.erase(it);
    return line;
}
