#pragma once

#include "call/call_session.h"

#include <QDateTime>
#include <QObject>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class CallMedia;
class CallSignalingService;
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
};

// Watches the connection of the call in hand: the connect limit, the probe
// of the connection states, recovery after a drop, the caller's ICE restarts
// (the callee answers the caller's restart offer and only asks here whether
// it may), the give-up and the keep-alive pings. All its timers live here.
// What it finds moves the call's state (a drop, a recovery, the end) and
// sets the end texts; the hang-up itself is the controller's (endCall).
class CallSupervisor : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>; // UTC
    // The caller's restart offer: made, set as the local description, sent
    // and its candidates flushed. Raises when it could not be made or sent.
    using RestartOffer = std::function<QCoro::Task<void>()>;

    static constexpr int kMaxIceRestarts = 3;

    // `call` and `media` are the controller's and outlive the supervisor.
    CallSupervisor(CallSession &call, CallMedia &media, CallSignalingService *signaling, QObject *parent = nullptr);
    ~CallSupervisor() override;

    void setTimings(const CallTimings &timings) { m_timings = timings; }
    void setClock(Clock clock) { m_clock = std::move(clock); }
    void setRestartOffer(RestartOffer offer) { m_restartOffer = std::move(offer); }

    // Any timer still armed (none once a call ended).
    bool running() const;
    int restartAttempts() const { return m_restartAttempts; }

    // A call is placed or presented: what an older one left running drops its result.
    void beginCall() { ++m_epoch; }
    void armConnectTimeout();
    void startConnectWatch();
    // The give-up for a drop or an answer; one at a time.
    void armGiveUp();
    // One look at the connection; connectionFound() when it is up.
    void probe();
    // The peer reported "disconnected" (later recovery) or "failed" (at once).
    void connectionDropped(bool immediate);
    // The call reached connected (it was reconnecting / connected already):
    // the limits stop, the pings start, the reconnect window closes.
    void connected(bool wasReconnecting, bool wasConnected);
    // A restart offer of the running call may be answered now (the callee).
    bool restartAllowed() const;
    // The caller's restart offer arrived: the call reconnects.
    void restartOfferArrived();
    // Back from a drop without a new connection event.
    void recovered();
    // The call ends or is forgotten: every timer stops, the window closes.
    void stop();
    // The peer goes: pings and recovery stop, the restarts count from 0.
    void peerGone();

Q_SIGNALS:
    void changed();
    // The probe found the connection up.
    void connectionFound();
    // The call cannot go on: hang up, telling the other side the reason.
    void endCall(CallEvent cause, QString reason);

private:
    QDateTime _now() const;
    bool _ending() const { return m_call.state == CallState::Ending; }
    bool _answered() const;
    QTimer *_timer(std::chrono::milliseconds interval, bool singleShot, void (CallSupervisor::*slot)());
    static void _drop(QTimer *&timer);
    void _onConnectTimeout();
    void _stopConnectWatch();
    void _onGiveUp();
    void _clearRecovery();
    void _runRecovery();
    bool _budgetExhausted() const;
    QCoro::Task<void> _tryRestart();
    void _markReconnecting(CallEvent event);
    void _failCallLost();
    void _startPing();
    void _sendPing();

    CallSession &m_call;
    CallMedia &m_media;
    CallSignalingService *m_signaling;
    CallTimings m_timings;
    Clock m_clock;
    RestartOffer m_restartOffer;

    QTimer *m_connectTimeout = nullptr;
    QTimer *m_connectWatch = nullptr;
    QTimer *m_recovery = nullptr;
    QTimer *m_giveUp = nullptr;
    QTimer *m_ping = nullptr;
    // First drop of the current reconnect window.
    std::optional<QDateTime> m_windowStart;
    int m_restartAttempts = 0;
    // One restart at a time.
    bool m_restartInFlight = false;
    // Raised per call and at stop(): a late restart or stable check drops out.
    quint64 m_epoch = 0;
};
