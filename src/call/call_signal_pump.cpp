/*
 * Polls the signaling service for a live call's signals and feeds them to that call one at a time.
 * A timer at the ringing or connected pace drives runCallTicks(), whose ticks go through send() to
 * the service and through toSession() to the call. The orchestration's fetch() shares send() and
 * the cursor but has its own backoff and request count. A coroutine can resume after the pump or
 * the call has gone, so a QPointer is tested after a suspension before members are used.
 */
#include "call/call_signal_pump.h"

#include "services/calls/call_signaling_service.h"
#include "call/webrtc_call_controller.h"
#include "utils/logging.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTimer>

#include <QCoroTimer>

#include <exception>

namespace {
// A batch gives the event loop a turn after this much work, so a reply of
// any size never holds the UI for more than about a frame.
constexpr qint64 kSliceMs = 8;

// Monotonic milliseconds, not wall time, so a change of the system clock neither stretches nor
// cuts short a backoff pause.
qint64 nowMs()
{
    return QDeadlineTimer::current().deadline();
}

void stopTimer(QTimer *&timer)
{
    if (!timer)
        return;
    timer->stop();
    // Deleted later because this may run inside the timer's own timeout. The null written through
    // the reference tells retime() and runCallTicks() that no timer runs.
    timer->deleteLater();
    timer = nullptr;
}
} // namespace

CallSignalPump::CallSignalPump(CallSignalingService *signaling, WebRtcCallController *session, QObject *parent)
    : QObject(parent)
    , m_signaling(signaling)
    , m_session(session)
{
    setTimings(m_timings);
    if (session) {
        // A call that starts or changes pace is polled at once, at its pace.
        connect(session, &WebRtcCallController::signalsWanted, this, &CallSignalPump::pollCallSoon);
        connect(session, &WebRtcCallController::changed, this, &CallSignalPump::retime);
    }
}

CallSignalPump::~CallSignalPump() = default;

void CallSignalPump::setTimings(const Timings &timings)
{
    m_timings = timings;
    const qint64 first = timings.firstFailurePause.count();
    const qint64 longest = timings.longestFailurePause.count();
    m_orchestration.backoff = PollBackoff(first, longest);
    m_call.backoff = PollBackoff(first, longest);
    retime();
}

void CallSignalPump::raiseCursor(qint64 id)
{
    if (id > m_cursor)
        m_cursor = id;
}

bool CallSignalPump::sessionLive() const
{
    return m_session && m_session->call() && m_session->call()->signalsLive();
}

CallSignalPump::Pace CallSignalPump::pace() const
{
    if (!sessionLive())
        return Pace::Idle;
    return m_session->stage() == CallStage::connected ? Pace::Connected : Pace::Ringing;
}

void CallSignalPump::retime()
{
    if (!sessionLive()) {
        stopTimer(m_callTimer);
        return;
    }
    const std::chrono::milliseconds interval = pace() == Pace::Connected ? m_timings.connected : m_timings.ringing;
    if (!m_callTimer) {
        m_callTimer = new QTimer(this);
        connect(m_callTimer, &QTimer::timeout, this, &CallSignalPump::runCallTicks);
        m_callTimer->start(interval);
    } else if (m_callTimer->intervalAsDuration() != interval) {
        // Set only when the pace differs: setInterval() restarts a running timer, so repeating it
        // on each change of the call would keep putting off the next poll.
        m_callTimer->setInterval(interval);
    }
}

void CallSignalPump::pollCallSoon()
{
    retime();
    if (!m_callTimer)
        return;
    if (m_callTicking) {
        m_callTickAgain = true;
        return;
    }
    runCallTicks();
}

QCoro::Task<void> CallSignalPump::runCallTicks()
{
    // A timeout that finds a tick running is dropped, not queued; pollCallSoon() is what asks for
    // another round.
    if (m_callTicking)
        co_return;
    QPointer<CallSignalPump> self(this);
    m_callTicking = true;
    do {
        // Cleared before the await, so a request made while the tick is suspended survives to the
        // loop condition.
        m_callTickAgain = false;
        try {
            co_await callTick();
        } catch (const std::exception &e) {
            if (self)
                qCDebug(lcCall).noquote() << QStringLiteral("call poll failed: ") + QString::fromUtf8(e.what());
        } catch (...) {
        }
        if (!self)
            co_return;
    } while (m_callTickAgain && m_callTimer);
    m_callTicking = false;
}

QCoro::Task<std::optional<CallPollResult>> CallSignalPump::fetch(bool ifChanged)
{
    return send(Stream::Orchestration, std::nullopt, ifChanged);
}

QCoro::Task<std::optional<CallPollResult>> CallSignalPump::send(Stream which, std::optional<qint64> conversationId,
                                                                bool ifChanged)
{
    Requests &stream = requests(which);
    if (stream.inFlight > 0 || !m_signaling || !stream.backoff.due(nowMs()))
        co_return std::nullopt;
    QPointer<CallSignalPump> self(this);
    ++stream.inFlight;
    ++stream.sent;
    stream.mostInFlight = std::max(stream.mostInFlight, stream.inFlight);
    const qint64 startMs = nowMs();
    const qint64 after = m_cursor;
    CallSignalingService *signaling = m_signaling;
    std::optional<CallPollResult> result;
    std::exception_ptr failure;
    try {
        if (ifChanged)
            result = co_await signaling->pollIfChanged(m_requests, after);
        else
            result = co_await signaling->poll(m_requests, after, conversationId,
                                              which == Stream::Call ? m_timings.callStall
                                                                    : std::chrono::milliseconds::zero());
    } catch (...) {
        // Kept for later, so that inFlight is lowered and the backoff told before the caller sees
        // the failure; otherwise the stream would stay blocked with one request in flight.
        failure = std::current_exception();
    }
    if (!self)
        co_return std::nullopt;
    --stream.inFlight;
    stream.backoff.ended(!failure, startMs, nowMs());
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<void> CallSignalPump::callTick()
{
    QPointer<CallSignalPump> self(this);
    QPointer<Call> call = m_session ? m_session->call() : nullptr;
    if (!call || !call->signalsLive())
        co_return;
    // signalsLive() has just checked that the conversation id is set.
    const qint64 conversationId = *call->facts().conversationId;
    const std::optional<CallPollResult> polled = co_await send(Stream::Call, conversationId, false);
    if (!self || !polled || !m_session)
        co_return;
    // A batch for a call that was replaced meanwhile moves nothing: its
    // ids may pass signals of the new call.
    if (!call || m_session->call() != call)
        co_return;
    call->supervisor().serviceHeard();
    co_await toSession(*polled);
}

QCoro::Task<void> CallSignalPump::toSession(CallPollResult result)
{
    QPointer<CallSignalPump> self(this);
    QPointer<Call> call = m_session ? m_session->call() : nullptr;
    if (!call || !call->signalsLive())
        co_return;
    // The call in hand is still the one the batch was read for.
    auto same = [this, &call] { return call && m_session && m_session->call() == call; };
    bool allHandled = true;
    QElapsedTimer slice;
    slice.start();
    for (const CallSignal &signal : std::as_const(result.signals)) {
        // After 8 ms of work a zero timer lets the event loop run. The call may be replaced in
        // that turn, hence the check after it.
        if (slice.elapsed() >= kSliceMs) {
            QTimer turn;
            turn.setSingleShot(true);
            turn.start(0);
            co_await turn;
            if (!self || !same())
                co_return; // reset or replaced meanwhile: the rest is stale
            slice.restart();
        }
        if (!call->takesSignal(signal)) {
            raiseCursor(signal.id);
            continue;
        }
        bool handled = true;
        try {
            co_await call->applySignal(signal);
        } catch (const std::exception &e) {
            handled = false;
            qCInfo(lcCall).noquote()
                << QStringLiteral("Call signal not applied (%1): %2").arg(signal.type, QString::fromUtf8(e.what()));
        }
        if (!self)
            co_return;
        // Done before the same() check, as a handled signal counts as read even when applying it
        // ended or replaced the call.
        if (handled)
            raiseCursor(signal.id);
        if (!same())
            co_return;
        if (handled)
            continue;
        allHandled = false;
        // With ids 10, 11 and 12, where 11 is an answer that failed, this batch leaves the cursor
        // at 10 and 12 unapplied, so order is kept on the retry. Other kinds that fail are passed
        // over and do not hold up the rest.
        if (signal.kind() == CallSignalKind::Answer || signal.kind() == CallSignalKind::Offer)
            break; // delivered again by the next poll
        raiseCursor(signal.id);
    }
    // After a break, lastId would jump over the signal that is to be read again.
    if (allHandled)
        raiseCursor(result.lastId);
}
