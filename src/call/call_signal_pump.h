#pragma once

#include "models/call_signal.h"
#include "call/webrtc_call_controller.h"
#include "utils/poll_backoff.h"

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class CallSignalingService;
class QTimer;

// The one reader of the call-signal stream and the one owner of its cursor.
// A single timer, at the pace of the call in hand, sends at most one poll
// at a time. While a call is live each batch goes first to the coordinator
// (other callers, ends elsewhere) and then, signal by signal, to the call's
// session; with no call the coordinator's incoming check runs and reads
// through fetch().
class CallSignalPump : public QObject {
    Q_OBJECT
public:
    struct Timings {
        std::chrono::milliseconds idle{80};
        std::chrono::milliseconds ringing{50}; // outgoing, incoming and connecting
        std::chrono::milliseconds connected{200};
    };
    enum class Pace { Idle, Ringing, Connected };

    // The whole check of a tick with no call; it reads through fetch().
    using IdleCheck = std::function<QCoro::Task<void>()>;
    // A live batch before its signals reach the session.
    using LiveBatch = std::function<QCoro::Task<void>(CallPollResult)>;
    // Whether the coordinator has a call in hand the session may not show yet.
    using BusyTest = std::function<bool()>;

    CallSignalPump(CallSignalingService *signaling, WebRtcCallController *session, QObject *parent = nullptr);
    ~CallSignalPump() override;

    void setTimings(const Timings &timings);
    void setIdleCheck(IdleCheck check) { m_idleCheck = std::move(check); }
    void setLiveBatch(LiveBatch hook) { m_liveBatch = std::move(hook); }
    void setBusyTest(BusyTest test) { m_busyTest = std::move(test); }

    // The incoming check runs between start and stop (signed in); a tick
    // runs at once. A live call's signals are read whatever this says.
    void start();
    void stop();
    bool running() const { return m_started; }
    Pace pace() const;
    // Polling the signals of a live call.
    bool sessionPolling() const { return m_timer != nullptr && m_session && m_session->signalsLive(); }

    // The highest signal id read; never lowered except by moveCursorTo.
    qint64 cursor() const { return m_cursor; }
    void raiseCursor(qint64 id);
    // The first check after a sign-in starts at the offer it presents.
    void moveCursorTo(qint64 id) { m_cursor = id; }

    // One poll after the cursor without a conversation; none while another
    // is in flight, or, with ifChanged, when the reply is the last one again.
    // Failures are raised.
    QCoro::Task<std::optional<CallPollResult>> fetch(bool ifChanged = false);
    // The poll requests sent so far, and the most ever in flight at once.
    int requestsSent() const { return m_requestsSent; }
    int mostInFlight() const { return m_mostInFlight; }

    // One tick now (a call started, or a check was asked for).
    void pollSoon();

private:
    bool _live() const;
    void _retime();
    QCoro::Task<void> _tick();
    QCoro::Task<void> _liveTick();
    // The session's share of a batch: its own call's signals in order; an
    // answer or offer it cannot apply yet stops the batch for the next poll.
    QCoro::Task<void> _toSession(CallPollResult result);

    CallSignalingService *m_signaling;
    QPointer<WebRtcCallController> m_session;
    Timings m_timings;
    IdleCheck m_idleCheck;
    LiveBatch m_liveBatch;
    BusyTest m_busyTest;
    QTimer *m_timer = nullptr;
    bool m_started = false;
    qint64 m_cursor = 0;
    bool m_ticking = false;
    bool m_tickAgain = false;
    int m_inFlight = 0;
    int m_mostInFlight = 0;
    int m_requestsSent = 0;
    PollBackoff m_backoff;
};
