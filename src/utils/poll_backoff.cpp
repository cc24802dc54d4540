#include "utils/poll_backoff.h"

#include <algorithm>

void PollBackoff::ended(bool ok, qint64 startMs, qint64 nowMs)
{
    if (ok)
        m_pause = nowMs - startMs < m_slow ? 0 : m_first;
    else
        m_pause = m_pause == 0 ? m_first : std::min(m_pause * 2, m_max);
    m_notBefore = m_pause == 0 ? 0 : nowMs + m_pause;
}
