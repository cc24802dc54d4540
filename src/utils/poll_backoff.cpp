/*
 * Doubles the pause after failed or slow polls: 1000, 2000, up to 16000, then 30000 by default.
 */
#include "utils/poll_backoff.h"

#include <algorithm>

void PollBackoff::ended(bool ok, qint64 startMs, qint64 nowMs)
{
    if (ok && nowMs - startMs < kSlowMs) {
        m_pause = 0;
        m_notBefore = 0;
        return;
    }
    m_pause = m_pause == 0 ? m_firstPause : std::min(m_pause * 2, m_maxPause);
    m_notBefore = nowMs + m_pause;
}
