/*
 * Turns a packet counter into two signals: one when the count has stood still for the limit, one
 * when it moves again. Both timers end in sample(), which makes the whole decision: the repeating
 * one polls, the single-shot one wakes when the last packet reaches the limit. Without start(), a
 * caller drives sample() with its own clock. Both rearm calls reset the state without emitting a
 * signal.
 */
#include "plugins/gstcall/inbound_rtp_watchdog.h"

#include <QTimer>

InboundRtpWatchdog::InboundRtpWatchdog(Counter counter, std::chrono::milliseconds silenceLimit, QObject *parent,
                                       LastPacket lastPacket)
    : QObject(parent)
    , m_counter(std::move(counter))
    , m_lastPacket(std::move(lastPacket))
    , m_limit(silenceLimit)
{
}

qint64 InboundRtpWatchdog::clockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void InboundRtpWatchdog::start(std::chrono::milliseconds period)
{
    m_period = period;
    if (!m_timer) {
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, [this] { sample(clockMs()); });
        m_due = new QTimer(this);
        m_due->setSingleShot(true);
        m_due->setTimerType(Qt::PreciseTimer);
        connect(m_due, &QTimer::timeout, this, [this] { sample(clockMs()); });
    }
    m_timer->start(period);
}

std::chrono::milliseconds InboundRtpWatchdog::period() const
{
    return m_timer && m_timer->isActive() ? std::chrono::milliseconds(m_timer->interval()) : m_period;
}

void InboundRtpWatchdog::stop()
{
    if (m_timer) {
        m_timer->stop();
        m_due->stop();
    }
}

void InboundRtpWatchdog::rearm()
{
    // Tested before m_silent is cleared below: a silent watch may poll faster and must go back to
    // its normal period.
    if (m_silent && m_timer && m_timer->isActive())
        m_timer->start(m_period);
    // The present count becomes the baseline, so packets already counted don't arm the watch
    // again.
    m_lastCount = m_counter ? m_counter() : 0;
    m_lastPacketMs = -1;
    m_silent = false;
    if (m_due)
        m_due->stop();
}

void InboundRtpWatchdog::rearmExpectingMedia()
{
    rearm();
    // Before any start(), the last sample's time keeps the deadline on the caller's clock.
    m_lastPacketMs = m_timer ? clockMs() : m_lastSampleMs;
    if (m_timer && m_timer->isActive())
        armDue(m_lastPacketMs);
}

qint64 InboundRtpWatchdog::dueMs() const
{
    return m_silent || m_lastPacketMs < 0 ? -1 : m_lastPacketMs + qint64(m_limit.count());
}

void InboundRtpWatchdog::armDue(qint64 nowMs)
{
    const qint64 due = dueMs();
    if (!m_due || due < 0 || !m_timer->isActive())
        return;
    // With a 3000 ms limit, a packet at 10000 and now at 10400, this waits 2600 ms; an overdue
    // time gives 0.
    m_due->start(int(std::max<qint64>(0, due - nowMs)));
}

void InboundRtpWatchdog::sample(qint64 nowMs)
{
    m_lastSampleMs = nowMs;
    const quint64 count = m_counter ? m_counter() : 0;
    // A counter that restarts from a lower value also reads as traffic.
    if (count != m_lastCount) {
        m_lastCount = count;
        // The packet came at or before this sample.
        const qint64 came = m_lastPacket ? m_lastPacket() : -1;
        m_lastPacketMs = came >= 0 ? std::min(came, nowMs) : nowMs;
        if (m_silent) {
            m_silent = false;
            if (m_timer && m_timer->isActive())
                m_timer->start(m_period);
            Q_EMIT resumed();
        }
        armDue(nowMs);
        return;
    }
    if (m_silent || m_lastPacketMs < 0)
        return;
    if (nowMs - m_lastPacketMs >= qint64(m_limit.count())) {
        // State and timers are settled before the signal, so a slot that calls rearm() is not
        // undone afterwards.
        m_silent = true;
        if (m_due)
            m_due->stop();
        if (m_timer && m_timer->isActive())
            m_timer->start(std::min(m_period, kSilentPeriod));
        Q_EMIT wentSilent();
        return;
    }
    // A wake-up a little early looks again at the due time.
    armDue(nowMs);
}
