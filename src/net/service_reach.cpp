/*
 * Turns the outcomes of a poller's requests into one reachable flag. A single-shot timer covers
 * the wait for an answer, and an answer, a failure or a reset stops it; all of them, like the
 * timer's own end, go through one setter that signals only real changes.
 */
#include "net/service_reach.h"

#include <QTimer>

ServiceReach::ServiceReach(std::chrono::milliseconds stallAfter, QObject *parent)
    : QObject(parent)
    , m_stall(new QTimer(this))
{
    m_stall->setSingleShot(true);
    m_stall->setTimerType(Qt::PreciseTimer);
    m_stall->setInterval(stallAfter);
    connect(m_stall, &QTimer::timeout, this, [this] { set(true); });
}

std::chrono::milliseconds ServiceReach::stallAfter() const
{
    return m_stall->intervalAsDuration();
}

void ServiceReach::setStallAfter(std::chrono::milliseconds stallAfter)
{
    m_stall->setInterval(stallAfter);
}

void ServiceReach::started()
{
    // Timed from the first request that has no answer yet: requests that
    // follow a failed one do not put the moment off.
    if (!m_stall->isActive() && !m_unreachable)
        m_stall->start();
}

void ServiceReach::answered()
{
    m_stall->stop();
    set(false);
}

void ServiceReach::failed(std::optional<int> status)
{
    // A 404 counts as an answer; a 503 or no status is an outage.
    if (!isOutage(status)) {
        answered();
        return;
    }
    m_stall->stop();
    set(true);
}

void ServiceReach::reset()
{
    m_stall->stop();
    set(false);
}

void ServiceReach::set(bool unreachable)
{
    if (unreachable == m_unreachable)
        return;
    m_unreachable = unreachable;
    Q_EMIT changed(unreachable);
}
