#pragma once

#include <QElapsedTimer>
#include <QObject>

#include <chrono>
#include <functional>

class QTimer;

// Tells when the other side's packets stop arriving. webrtcbin keeps its ICE
// state "connected" long after the far end vanished (its agent only fails
// a pair after many unanswered checks), so a call would sit silent without
// this. Armed by the first packet: a peer that never sent (the voice
// caller's early offer, a receive-only call) is left to the connect limits.
class InboundRtpWatchdog : public QObject {
    Q_OBJECT
public:
    // The packets received from the other side so far.
    using Counter = std::function<quint64()>;

    InboundRtpWatchdog(Counter counter, std::chrono::milliseconds silenceLimit, QObject *parent = nullptr);

    // Samples the counter every `period` on the Qt thread, and much more
    // often while silent: a call that comes back is told back at once.
    void start(std::chrono::milliseconds period);
    // How often it samples now.
    std::chrono::milliseconds period() const;
    void stop();
    // Forgets what it saw: armed again by the next packet (a new session).
    void rearm();
    // Forgets what it saw and expects media within the limit from now on:
    // a restarted session of a call that had media must bring it back.
    void rearmExpectingMedia();

    // One sample at `nowMs` (a monotonic time); the timer calls this.
    void sample(qint64 nowMs);

    bool silent() const { return m_silent; }
    std::chrono::milliseconds silenceLimit() const { return m_limit; }

Q_SIGNALS:
    // No packet for the silence limit, after packets had flowed.
    void wentSilent();
    // Packets again after wentSilent().
    void resumed();

private:
    void setSilent(bool silent);

    Counter m_counter;
    std::chrono::milliseconds m_limit;
    QTimer *m_timer = nullptr;
    std::chrono::milliseconds m_period{0};
    QElapsedTimer m_clock;
    quint64 m_lastCount = 0;
    qint64 m_lastPacketMs = -1; // -1: nothing received yet
    qint64 m_lastSampleMs = 0;  // the clock of sample() when no timer runs
    bool m_silent = false;
};
