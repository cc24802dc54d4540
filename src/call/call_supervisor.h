#pragma once

#include "call/call_state.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class CallLink;
class CallMedia;
class QTimer;

// The call rules' times; tests shorten them.
struct CallTimings {
    std::chrono::milliseconds connectTimeout{45000};
    std::chrono::milliseconds connectWatch{100};
    std::chrono::milliseconds reconnectStable{5000};
    // ICE restarts (made or answered) only after this much call time.
    std::chrono::milliseconds restartMinConnected{12000};
    // Recovery step after a "disconnected" state ("failed": at once).
    std::chrono::milliseconds iceRecoveryDelay{5000};
    // Give-up once answered or connected, and before any answer.
    std::chrono::milliseconds iceGiveUpAnswered{28000};
    std::chrono::milliseconds iceGiveUpUnanswered{35000};
    // Reconnect budget from the first drop of a window.
    std::chrono::milliseconds reconnectBudget{28000};
    std::chrono::milliseconds pingInterval{5000};
    // Pause after a failed try i of a local candidate: i times this.
    std::chrono::milliseconds iceSendRetryPause{80};
    // Between a placed call's facts and its media: a frame for the page.
    std::chrono::milliseconds firstFrame{16};
    // A bound remote video that reported no first picture counts as painted after this.
    std::chrono::milliseconds remotePaintFallback{900};
    // Our renegotiation offer (a share in a voice call) unanswered this long
    // lapses: the share goes on here only.
    std::chrono::milliseconds renegotiationLapse{5000};
    // The engine's silence limit, for the service: a ping without a byte
    // back for this long is given up (pings do not pile up on a path that
    // went away), and while the call's poll has had no reply for this long
    // the caller's restart waits (its offer would be lost) and is made at
    // the poll's next reply.
    std::chrono::milliseconds serviceSilence{4000};
};

// Watches the connection of one call: the connect limit, the connect watch,
// recovery after a drop, the caller's ICE restarts (the callee answers the
// caller's restart offer and only asks here whether it may), the give-up
// and the keep-alive pings. All its timers live here and die with the call.
// What it finds moves the call by its table (a drop, a recovery, the end);
// the timers an effect names are armed by the effect sink alone.
class CallSupervisor : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>; // UTC

    static constexpr int kMaxIceRestarts = 3;

    // `call` owns the supervisor and `media`.
    CallSupervisor(CallLink &call, CallMedia &media, QObject *parent = nullptr);
    ~CallSupervisor() override;

    void setTimings(const CallTimings &timings) { m_timings = timings; }

    // Any timer still armed (none once a call ended).
    bool running() const;
    int restartAttempts() const { return m_restartAttempts; }

    void startConnectWatch();
    void stopConnectWatch();
    // The peer reported "disconnected" (later recovery) or "failed" (at once).
    void connectionDropped(bool immediate);
    // The call reached connected (it was reconnecting / connected already):
    // the limits stop, the reconnect window closes.
    void connected(bool wasReconnecting, bool wasConnected);
    // A restart offer of the running call may be answered now (the callee).
    bool restartAllowed() const;
    // The caller's restart offer arrived: the call reconnects.
    void restartOfferArrived();
    // The peer goes: pings and recovery stop, the restarts count from 0.
    void peerGone();
    // The call's poll had a reply: the service is reachable. A restart
    // that waited for it is made now.
    void serviceHeard();

Q_SIGNALS:
    void changed();
    // The call cannot go on: hang up, telling the other side the reason.
    void endCall(CallEvent cause, CallEndReason reason);

private:
    // The effects of the call's table (the sink's alone).
    friend class CallEffectSink;
    friend class Call;
    void armConnectTimeout();
    // The give-up for a drop or an answer; one at a time.
    void armGiveUp();
    void startPings();
    // The call ends: every timer stops, the window closes.
    void stop();

    QDateTime now() const;
    bool over() const;
    bool answered() const;
    QTimer *timer(std::chrono::milliseconds interval, bool singleShot, void (CallSupervisor::*slot)());
    static void drop(QTimer *&timer);
    void onConnectTimeout();
    void onGiveUp();
    void clearRecovery();
    void runRecovery();
    bool budgetExhausted() const;
    // The other side's media came in since the last look (a drop, a
    // recovery step): the call is not down, whatever its states say.
    bool mediaArrived();
    QCoro::Task<void> tryRestart();
    void markReconnecting(CallEvent event);
    void failCallLost();
    void sendPing();
    void probe();

    CallLink &m_call;
    CallMedia &m_media;
    CallTimings m_timings;

    QTimer *m_connectTimeout = nullptr;
    QTimer *m_connectWatch = nullptr;
    QTimer *m_recovery = nullptr;
    QTimer *m_giveUp = nullptr;
    QTimer *m_ping = nullptr;
    QTimer *m_stable = nullptr;
    // First drop of the current reconnect window.
    std::optional<QDateTime> m_windowStart;
    int m_restartAttempts = 0;
    // One restart at a time.
    bool m_restartInFlight = false;
    // Since the last reply to the call's poll (not started before the
    // first: nothing waits); monotonic, a clock set anew moves it not.
    QElapsedTimer m_serviceHeard;
    // A restart waits for the service.
    bool m_restartHeld = false;
    // The media received at the last look.
    quint64 m_mediaSeen = 0;
};
