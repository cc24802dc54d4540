#include "call/call_signal_pump.h"

#include "services/call_signaling_service.h"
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
} // namespace

CallSignalPump::CallSignalPump(CallSignalingService *signaling, WebRtcCallController *session, QObject *parent)
    : QObject(parent)
    , m_signaling(signaling)
    , m_session(session)
{
    if (session) {
        // A call that starts or changes pace is polled at once, at its pace.
        connect(session, &WebRtcCallController::signalsWanted, this, &CallSignalPump::pollSoon);
        connect(session, &WebRtcCallController::changed, this, &CallSignalPump::_retime);
    }
}

CallSignalPump::~CallSignalPump() = default;

void CallSignalPump::setTimings(const Timings &timings)
{
    m_timings = timings;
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

bool CallSignalPump::_live() const
{
    return (m_session && m_session->signalsLive()) || (m_busyTest && m_busyTest());
}

CallSignalPump::Pace CallSignalPump::pace() const
{
    if (!m_session || !m_session->signalsLive())
        return _live() ? Pace::Connected : Pace::Idle;
    return m_session->phase() == CallPhase::connected ? Pace::Connected : Pace::Ringing;
}

void CallSignalPump::_retime()
{
    // Between start and stop, and for as long as a call is live (a session
    // of its own, as in a peer that never signed in through the UI).
    const bool wanted = m_started || (m_session && m_session->signalsLive());
    if (!wanted) {
        if (m_timer) {
            m_timer->stop();
            m_timer->deleteLater();
            m_timer = nullptr;
        }
        return;
    }
    if (!m_timer) {
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, [this] { _tick(); });
        m_timer->start();
    }
    std::chrono::milliseconds interval = m_timings.idle;
    switch (pace()) {
    case Pace::Idle: interval = m_timings.idle; break;
    case Pace::Ringing: interval = m_timings.ringing; break;
    case Pace::Connected: interval = m_timings.connected; break;
    }
    if (m_timer->intervalAsDuration() != interval)
        m_timer->setInterval(interval);
}

void CallSignalPump::pollSoon()
{
    _retime();
    if (!m_timer)
        return;
    if (m_ticking) {
        m_tickAgain = true;
        return;
    }
    _tick();
}

QCoro::Task<std::optional<CallPollResult>> CallSignalPump::fetch(bool ifChanged)
{
    if (m_inFlight > 0 || !m_signaling)
        co_return std::nullopt;
    QPointer<CallSignalPump> self(this);
    // Backing off only while idle: a call's own signals keep their pace.
    const bool idle = !_live();
    if (idle && !m_backoff.due(nowMs()))
        co_return std::nullopt;
    ++m_inFlight;
    ++m_requestsSent;
    m_mostInFlight = std::max(m_mostInFlight, m_inFlight);
    const qint64 startMs = nowMs();
    const qint64 after = m_cursor;
    CallSignalingService *signaling = m_signaling;
    std::optional<CallPollResult> result;
    std::exception_ptr failure;
    try {
        if (ifChanged)
            result = co_await signaling->pollIfChanged(after);
        else
            result = co_await signaling->poll(after, std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return std::nullopt;
    --m_inFlight;
    if (idle)
        m_backoff.ended(!failure, startMs, nowMs());
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<void> CallSignalPump::_tick()
{
    if (m_ticking)
        co_return;
    QPointer<CallSignalPump> self(this);
    m_ticking = true;
    do {
        m_tickAgain = false;
        try {
            if (_live())
                co_await _liveTick();
            else if (m_idleCheck && m_started)
                co_await m_idleCheck();
        } catch (const std::exception &e) {
            if (self)
                qCDebug(lcCall).noquote() << QStringLiteral("call poll failed: ") + QString::fromUtf8(e.what());
        } catch (...) {
        }
        if (!self)
            co_return;
    } while (m_tickAgain && m_timer);
    m_ticking = false;
}

QCoro::Task<void> CallSignalPump::_liveTick()
{
    QPointer<CallSignalPump> self(this);
    const std::optional<CallPollResult> polled = co_await fetch();
    if (!self || !polled)
        co_return;
    if (m_liveBatch) {
        co_await m_liveBatch(*polled);
        if (!self)
            co_return;
    }
    co_await _toSession(*polled);
}

QCoro::Task<void> CallSignalPump::_toSession(CallPollResult result)
{
    QPointer<CallSignalPump> self(this);
    QPointer<WebRtcCallController> session = m_session;
    if (!session || !session->signalsLive())
        co_return; // the coordinator's call is not in the session yet: it reads these once it is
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
