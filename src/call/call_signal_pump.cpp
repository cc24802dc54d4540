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

qint64 nowMs()
{
    return QDeadlineTimer::current().deadline();
}

void stopTimer(QTimer *&timer)
{
    if (!timer)
        return;
    timer->stop();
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
        connect(session, &WebRtcCallController::signalsWanted, this, [this] { _soon(Stream::Call); });
        connect(session, &WebRtcCallController::changed, this, &CallSignalPump::_retime);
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
    _retime();
}

void CallSignalPump::start()
{
    if (m_started)
        return;
    m_started = true;
    pollSoon();
}

void CallSignalPump::stop()
{
    m_started = false;
    _retime();
}

void CallSignalPump::raiseCursor(qint64 id)
{
    if (id > m_cursor)
        m_cursor = id;
}

bool CallSignalPump::_sessionLive() const
{
    return m_session && m_session->signalsLive();
}

bool CallSignalPump::_busy() const
{
    return _sessionLive() || (m_busyTest && m_busyTest());
}

CallSignalPump::Pace CallSignalPump::pace() const
{
    if (!_sessionLive())
        return Pace::Idle;
    return m_session->phase() == CallPhase::connected ? Pace::Connected : Pace::Ringing;
}

void CallSignalPump::_retime()
{
    auto keep = [this](StreamState &stream, bool wanted, std::chrono::milliseconds interval, Stream which) {
        if (!wanted) {
            stopTimer(stream.timer);
            return;
        }
        if (!stream.timer) {
            stream.timer = new QTimer(this);
            connect(stream.timer, &QTimer::timeout, this, [this, which] { _run(which); });
            stream.timer->start(interval);
        } else if (stream.timer->intervalAsDuration() != interval) {
            stream.timer->setInterval(interval);
        }
    };
    // Between start and stop; and the busy rule for as long as a call is
    // live (a session of its own, as in a peer that never signed in
    // through the UI).
    keep(m_orchestration, m_started || (_sessionLive() && m_liveBatch), m_timings.idle, Stream::Orchestration);
    keep(m_call, _sessionLive(), pace() == Pace::Connected ? m_timings.connected : m_timings.ringing, Stream::Call);
}

void CallSignalPump::pollSoon()
{
    _soon(Stream::Orchestration);
}

void CallSignalPump::_soon(Stream which)
{
    _retime();
    StreamState &stream = _stream(which);
    if (!stream.timer)
        return;
    if (stream.ticking) {
        stream.tickAgain = true;
        return;
    }
    _run(which);
}

QCoro::Task<void> CallSignalPump::_run(Stream which)
{
    StreamState &stream = _stream(which);
    if (stream.ticking)
        co_return;
    QPointer<CallSignalPump> self(this);
    stream.ticking = true;
    do {
        stream.tickAgain = false;
        try {
            if (which == Stream::Call)
                co_await _callTick();
            else
                co_await _orchestrationTick();
        } catch (const std::exception &e) {
            if (self)
                qCDebug(lcCall).noquote() << QStringLiteral("call poll failed: ") + QString::fromUtf8(e.what());
        } catch (...) {
        }
        if (!self)
            co_return;
    } while (stream.tickAgain && stream.timer);
    stream.ticking = false;
}

QCoro::Task<std::optional<CallPollResult>> CallSignalPump::fetch(bool ifChanged)
{
    return _send(Stream::Orchestration, std::nullopt, ifChanged);
}

QCoro::Task<std::optional<CallPollResult>> CallSignalPump::_send(Stream which, std::optional<qint64> conversationId,
                                                                 bool ifChanged)
{
    StreamState &stream = _stream(which);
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
            result = co_await signaling->pollIfChanged(after);
        else
            result = co_await signaling->poll(after, conversationId);
    } catch (...) {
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

QCoro::Task<void> CallSignalPump::_orchestrationTick()
{
    if (!_busy()) {
        if (m_idleCheck && m_started)
            co_await m_idleCheck();
        co_return;
    }
    if (!m_liveBatch)
        co_return;
    QPointer<CallSignalPump> self(this);
    const std::optional<CallPollResult> polled = co_await fetch();
    if (!self || !polled)
        co_return;
    co_await m_liveBatch(*polled);
}

QCoro::Task<void> CallSignalPump::_callTick()
{
    QPointer<CallSignalPump> self(this);
    QPointer<WebRtcCallController> session = m_session;
    if (!session || !session->signalsLive())
        co_return;
    const qint64 conversationId = *session->conversationId();
    const quint64 generation = session->callGeneration();
    const std::optional<CallPollResult> polled = co_await _send(Stream::Call, conversationId, false);
    if (!self || !polled || !session)
        co_return;
    // A batch for a call that was replaced meanwhile moves nothing: its
    // ids may pass signals of the new call.
    if (generation != session->callGeneration())
        co_return;
    co_await _toSession(*polled);
}

QCoro::Task<void> CallSignalPump::_toSession(CallPollResult result)
{
    QPointer<CallSignalPump> self(this);
    QPointer<WebRtcCallController> session = m_session;
    if (!session || !session->signalsLive())
        co_return;
    const quint64 generation = session->callGeneration();
    bool allHandled = true;
    QElapsedTimer slice;
    slice.start();
    for (const CallSignal &signal : std::as_const(result.signals)) {
        if (slice.elapsed() >= kSliceMs) {
            QTimer turn;
            turn.setSingleShot(true);
            turn.start(0);
            co_await turn;
            if (!self || !session)
                co_return;
            if (generation != session->callGeneration())
                co_return; // ended, reset or replaced meanwhile: the rest is stale
            slice.restart();
        }
        if (!session->takesSignal(signal)) {
            raiseCursor(signal.id);
            continue;
        }
        bool handled = true;
        try {
            co_await session->applySignal(signal);
        } catch (const std::exception &e) {
            handled = false;
            qCInfo(lcCall).noquote()
                << QStringLiteral("Call signal not applied (%1): %2").arg(signal.type, QString::fromUtf8(e.what()));
        }
        if (!self)
            co_return;
        if (handled)
            raiseCursor(signal.id);
        if (!session || generation != session->callGeneration())
            co_return;
        if (handled)
            continue;
        allHandled = false;
        if (signal.kind() == CallSignalKind::Answer || signal.kind() == CallSignalKind::Offer)
            break; // delivered again by the next poll
        raiseCursor(signal.id);
    }
    if (allHandled)
        raiseCursor(result.lastId);
}
