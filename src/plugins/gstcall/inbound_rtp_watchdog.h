#pragma once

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
    // When the last of them came, on clockMs(); -1 when none did. Without
    // it a packet counts as come at the sample that saw it.
    using LastPacket = std::function<qint64()>;

    InboundRtpWatchdog(Counter counter, std::chrono::milliseconds silenceLimit, QObject *parent = nullptr,
                       LastPacket lastPacket = {});

    // The monotonic clock of the timed watch, in milliseconds; callable
    // from any thread.
    static qint64 clockMs();

    // While silent it looks this often: the first packet back is told at once.
    static constexpr std::chrono::milliseconds kSilentPeriod{50};

    // Samples the counter every `period` on the Qt thread (kSilentPeriod
    // while silent) and, when the time of the last packet is known, once
    // more at the moment that packet becomes the silence limit old, so the
    // silence is told at the limit rather than up to a period after it.
    void start(std::chrono::milliseconds period);
    // How often it samples now.
    std::chrono::milliseconds period() const;
    void stop();
    // Forgets what it saw: armed again by the next packet (a new session).
    void rearm();
    // Forgets what it saw and expects media within the limit from now on:
    // a restarted session of a call that had media must bring it back.
    void rearmExpectingMedia();

    // One sample at `nowMs` (on clockMs() while the timers run).
    void sample(qint64 nowMs);
    // When the watch next looks for the silence: the last packet's time
    // plus the limit; -1 when it is not armed or already silent.
    qint64 dueMs() const;

    bool silent() const { return m_silent; }
    std::chrono::milliseconds silenceLimit() const { return m_limit; }

Q_SIGNALS:
    // No packet for the silence limit, after packets had flowed.
    void wentSilent();
    // Packets again after wentSilent().
    void resumed();

private:
    void armDue(qint64 nowMs);

    Counter m_counter;
    LastPacket m_lastPacket;
    std::chrono::milliseconds m_limit;
    std::chrono::milliseconds m_period{500};
    QTimer *m_timer = nullptr;
    QTimer *m_due = nullptr;
    quint64 m_lastCount = 0;
    qint64 m_lastPacketMs = -1; // -1: nothing received yet
    qint64 m_lastSampleMs = 0;  // the clock of sample() when no timer runs
    bool m_silent = false;
};
