#pragma once

#include <QtGlobal>

// When a poller may send its next request. A poll that failed, or whose
// reply took long to come (a hanging or dribbling reply), is followed by a
// pause that doubles each time up to a cap, instead of the next poll going
// out at once; a quick good reply ends the pause. Times are milliseconds of
// a monotonic clock the caller reads, so tests give their own.
class PollBackoff {
public:
    static constexpr qint64 kSlowMs = 3000;
    static constexpr qint64 kFirstPauseMs = 1000;
    static constexpr qint64 kMaxPauseMs = 30000;

    PollBackoff() = default;
    PollBackoff(qint64 firstPauseMs, qint64 maxPauseMs) : m_firstPause(firstPauseMs), m_maxPause(maxPauseMs) {}

    // Whether a poll may start now.
    bool due(qint64 nowMs) const { return nowMs >= m_notBefore; }
    // A poll that started at startMs ended now.
    void ended(bool ok, qint64 startMs, qint64 nowMs);
    qint64 pauseMs() const { return m_pause; }

private:
    qint64 m_firstPause = kFirstPauseMs;
    qint64 m_maxPause = kMaxPauseMs;
    qint64 m_pause = 0;
    qint64 m_notBefore = 0;
};
