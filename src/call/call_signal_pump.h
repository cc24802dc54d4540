#pragma once

#include "models/call_signal.h"
#include "net/request_scope.h"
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

// The one owner of the call-signal cursor and of the two polls that read
// after it. The orchestration's poll, without a conversation, runs at its
// own pace: the coordinator's incoming check while no call is in hand, the
// busy rule while one is. While a call is live its session also polls that
// call's conversation at the call's pace and applies its signals in order.
// Each poll has at most one request in flight; the cursor only rises.
//
// The busy rule never moves the cursor: which signals a poll without a
// conversation returns is the service's choice, and a signal of the call
// passed over there must still reach the call's own poll.
class CallSignalPump : public QObject {
    Q_OBJECT
public:
    struct Timings {
        std::chrono::milliseconds idle{80};    // the orchestration's poll
        std::chrono::milliseconds ringing{50}; // outgoing, incoming and connecting
        std::chrono::milliseconds connected{200};
        // After a failed or slow poll each poll pauses, doubling from the
        // first pause up to the longest, so the service is heard again
        // within about a second of coming back.
        std::chrono::milliseconds firstFailurePause{250};
        std::chrono::milliseconds longestFailurePause{1000};
    };
    // The pace of the call's own poll; Idle: no call is polled.
    enum class Pace { Idle, Ringing, Connected };
    enum class Stream { Orchestration, Call };

    // The whole check of a tick with no call; it reads through fetch().
    using IdleCheck = std::function<QCoro::Task<void>()>;
    // The busy rule on a batch read while a call is in hand.
    using LiveBatch = std::function<QCoro::Task<void>(CallPollResult)>;
    // Whether the coordinator has a call in hand the session may not show yet.
    using BusyTest = std::function<bool()>;

    CallSignalPump(CallSignalingService *signaling, WebRtcCallController *session, QObject *parent = nullptr);
    ~CallSignalPump() override;

    void setTimings(const Timings &timings);
    void setIdleCheck(IdleCheck check) { m_idleCheck = std::move(check); }
    void setLiveBatch(LiveBatch hook) { m_liveBatch = std::move(hook); }
    void setBusyTest(BusyTest test) { m_busyTest = std::move(test); }

    // The orchestration's poll runs between start and stop (signed in),
    // and while the coordinator has a call in hand; a tick runs at once.
    // A live call's own poll runs whatever this says.
    void start();
    void stop();
    bool running() const { return m_started; }
    Pace pace() const;
    // Polling the signals of a live call.
    bool sessionPolling() const { return m_call.timer != nullptr && sessionLive(); }

    // The highest signal id read; never lowered.
    qint64 cursor() const { return m_cursor; }
    void raiseCursor(qint64 id);

    // One orchestration poll after the cursor without a conversation; none
    // while another is in flight, during a pause after failures, or, with
    // ifChanged, when the reply is the last one again. Failures are raised.
    QCoro::Task<std::optional<CallPollResult>> fetch(bool ifChanged = false);
    // Per poll: the requests sent so far, and the most ever in flight at once.
    int requestsSent(Stream stream) const { return streamState(stream).sent; }
    int mostInFlight(Stream stream) const { return streamState(stream).mostInFlight; }

    // One orchestration tick now (a call started, or a check was asked for).
    void pollSoon();

private:
    struct StreamState {
        QTimer *timer = nullptr;
        PollBackoff backoff;
        bool ticking = false;
        bool tickAgain = false;
        int inFlight = 0;
        int mostInFlight = 0;
        int sent = 0;
    };
    const StreamState &streamState(Stream stream) const { return stream == Stream::Call ? m_call : m_orchestration; }
    StreamState &streamState(Stream stream) { return stream == Stream::Call ? m_call : m_orchestration; }
    bool busy() const;
    bool sessionLive() const;
    void retime();
    void soon(Stream stream);
    // One tick of a poll; a tick asked for while one runs follows it.
    QCoro::Task<void> run(Stream stream);
    QCoro::Task<void> orchestrationTick();
    QCoro::Task<void> callTick();
    // One poll after the cursor on a stream (with the call's conversation
    // on the call's); none while that stream has one in flight or pauses
    // after failures. Failures are raised.
    QCoro::Task<std::optional<CallPollResult>> send(Stream stream, std::optional<qint64> conversationId,
                                                    bool ifChanged);
    // The call's own batch, signal by signal in order; an answer or offer
    // it cannot apply yet stops the batch for the next poll.
    QCoro::Task<void> toSession(CallPollResult result);

    CallSignalingService *m_signaling;
    QPointer<WebRtcCallController> m_session;
    Timings m_timings;
    IdleCheck m_idleCheck;
    LiveBatch m_liveBatch;
    BusyTest m_busyTest;
    bool m_started = false;
    qint64 m_cursor = 0;
    RequestScope m_requests;
    StreamState m_orchestration;
    StreamState m_call;
};
