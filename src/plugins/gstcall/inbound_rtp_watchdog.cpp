#include "plugins/gstcall/inbound_rtp_watchdog.h"

#include <QTimer>

#include <algorithm>

namespace {
// While silent: a restored path is up in tens of milliseconds, and the
// call reads as dropped until this has seen its packets.
constexpr std::chrono::milliseconds kSilentPeriod{20};
} // namespace

InboundRtpWatchdog::InboundRtpWatchdog(Counter counter, std::chrono::milliseconds silenceLimit, QObject *parent)
    : QObject(parent)
    , m_counter(std::move(counter))
    , m_limit(silenceLimit)
{
}

void InboundRtpWatchdog::start(std::chrono::milliseconds period)
{
    if (!m_timer) {
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, [this] { sample(m_clock.elapsed()); });
    }
    if (!m_clock.isValid())
        m_clock.start();
    m_period = period;
    m_timer->start(m_silent ? std::min(period, kSilentPeriod) : period);
}

std::chrono::milliseconds InboundRtpWatchdog::period() const
{
    return m_timer && m_timer->isActive() ? std::chrono::milliseconds(m_timer->interval()) : m_period;
}

void InboundRtpWatchdog::setSilent(bool silent)
{
    m_silent = silent;
    if (m_timer && m_timer->isActive())
        m_timer->setInterval(silent ? std::min(m_period, kSilentPeriod) : m_period);
}

void InboundRtpWatchdog::stop()
{
    if (m_timer)
        m_timer->stop();
}

void InboundRtpWatchdog::rearm()
{
    m_lastCount = m_counter ? m_counter() : 0;
    m_lastPacketMs = -1;
    setSilent(false);
}

void InboundRtpWatchdog::rearmExpectingMedia()
{
    rearm();
    m_lastPacketMs = m_clock.isValid() ? m_clock.elapsed() : m_lastSampleMs;
}

void InboundRtpWatchdog::sample(qint64 nowMs)
{
    m_lastSampleMs = nowMs;
    const quint64 count = m_counter ? m_counter() : 0;
    if (count != m_lastCount) {
        m_lastCount = count;
        m_lastPacketMs = nowMs;
        if (m_silent) {
            setSilent(false);
            Q_EMIT resumed();
        }
        return;
    }
    if (m_silent || m_lastPacketMs < 0)
        return;
    if (nowMs - m_lastPacketMs >= qint64(m_limit.count())) {
        setSilent(true);
        Q_EMIT wentSilent();
    }
}
