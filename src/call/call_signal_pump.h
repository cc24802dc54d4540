#pragma once

#include "models/call_signal.h"
#include "net/request_scope.h"
#include "call/webrtc_call_controller.h"
#include "platform/webrtc_engine.h"
#include "utils/poll_backoff.h"

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <chrono>
#include <optional>

class CallSignalingService;
class QTimer;

// The one owner of the call-signal cursor and of the requests that read
// after it. While a call is live this polls that call's conversation at the
// call's pace and applies its signals in order. The orchestration's poll
// (without a conversation) is the coordinator's: it asks through fetch()
// and reads the batch itself; nothing here calls back into it. Each poll
// has at most one request in flight; the cursor only rises.
//
// The busy rule never moves the cursor: which signals a poll without a
// conversation returns is the service's choice, and a signal of the call
// passed over there must still reach the call's own poll.
class CallSignalPump : public QObject {
    Q_OBJECT
public:
    struct Timings {
        std::chrono::milliseconds ringing{50}; // outgoing, incoming and connecting
        std::chrono::milliseconds connected{200};
        // After a failed or slow poll each poll pauses, doubling from the
        // first pause up to the longest, so the service is heard again
        // within about a second of coming back.
        std::chrono::milliseconds firstFailurePause{250};
        std::chrono::milliseconds longestFailurePause{1000};
        // A poll of the call's signals that gets no byte for this long is
        // given up and sent again on a new connection: the call's own
        // silence limit, so a request stuck on a path that went away does
        // not hold back the restart that brings the call back.
        std::chrono::milliseconds callStall{PeerConfig().inboundSilenceLimit};
    };
    // The pace of the call's own poll; Idle: no call is polled.
    enum class Pace { Idle, Ringing, Connected };
    enum class Stream { Orchestration, Call };

    CallSignalPump(CallSignalingService *signaling, WebRtcCallController *session, QObject *parent = nullptr);
    ~CallSignalPump() override;

    void setTimings(const Timings &timings);
    Pace pace() const;
    // Polling the signals of a live call.
    bool sessionPolling() const { return m_callTimer != nullptr && sessionLive(); }

    // The highest signal id read; never lowered.
    qint64 cursor() const { return m_cursor; }
    void raiseCursor(qint64 id);

    // One orchestration poll after the cursor without a conversation; none
    // while another is in flight, during a pause after failures, or, with
    // ifChanged, when the reply is the last one again. Failures are raised.
    QCoro::Task<std::optional<CallPollResult>> fetch(bool ifChanged = false);
    // Per poll: the requests sent so far, and the most ever in flight at once.
    int requestsSent(Stream stream) const { return requests(stream).sent; }
    int mostInFlight(Stream stream) const { return requests(stream).mostInFlight; }

private:
    // The requests of one poll.
    struct Requests {
        PollBackoff backoff;
        int inFlight = 0;
        int mostInFlight = 0;
        int sent = 0;
    };
    const Requests &requests(Stream stream) const { return stream == Stream::Call ? m_call : m_orchestration; }
    Requests &requests(Stream stream) { return stream == Stream::Call ? m_call : m_orchestration; }
    bool sessionLive() const;
    void retime();
    void pollCallSoon();
    // The call's ticks, one at a time; a tick asked for while one runs follows it.
    QCoro::Task<void> runCallTicks();
    QCoro::Task<void> callTick();
    // One poll after the cursor (with the call's conversation on the
    // call's); none while that poll has one in flight or pauses after
    // failures. Failures are raised.
    QCoro::Task<std::optional<CallPollResult>> send(Stream stream, std::optional<qint64> conversationId,
                                                    bool ifChanged);
    // The call's own batch, signal by signal in order; an answer or offer
    // it cannot apply yet stops the batch for the next poll.
    QCoro::Task<void> toSession(CallPollResult result);

    CallSignalingService *m_signaling;
    QPointer<WebRtcCallController> m_session;
    Timings m_timings;
    qint64 m_cursor = 0;
    RequestScope m_requests;
    Requests m_orchestration;
    Requests m_call;
    QTimer *m_callTimer = nullptr;
    bool m_callTicking = false;
    bool m_callTickAgain = false;
};
