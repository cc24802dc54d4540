#include "call/call_supervisor.h"

#include "call/call_media.h"
#include "services/calls/call_signaling_service.h"
#include "utils/logging.h"

#include <QPointer>
#include <QTimer>

#include <exception>

CallSupervisor::CallSupervisor(CallSession &call, CallMedia &media, CallSignalingService *signaling, QObject *parent)
    : QObject(parent)
    , m_call(call)
    , m_media(media)
    , m_signaling(signaling)
    , m_clock([] { return QDateTime::currentDateTimeUtc(); })
{
}

CallSupervisor::~CallSupervisor() = default;

bool CallSupervisor::running() const
{
    return m_connectTimeout || m_connectWatch || m_recovery || m_giveUp || m_ping;
}

QDateTime CallSupervisor::_now() const
{
    return m_clock().toUTC();
}

bool CallSupervisor::_answered() const
{
    return m_call.phase() == CallPhase::connected || m_call.connectedAt;
}

QTimer *CallSupervisor::_timer(std::chrono::milliseconds interval, bool singleShot, void (CallSupervisor::*slot)())
{
    auto *timer = new QTimer(this);
    timer->setSingleShot(singleShot);
    timer->setInterval(interval);
    connect(timer, &QTimer::timeout, this, slot);
    timer->start();
    return timer;
}

void CallSupervisor::_drop(QTimer *&timer)
{
    if (!timer)
        return;
    timer->stop();
    timer->deleteLater();
    timer = nullptr;
}

void CallSupervisor::stop()
{
    ++m_epoch;
    _drop(m_connectTimeout);
    _stopConnectWatch();
    _clearRecovery();
    _drop(m_ping);
    m_windowStart.reset();
    m_restartAttempts = 0;
}

void CallSupervisor::peerGone()
{
    _drop(m_ping);
    _clearRecovery();
    m_restartAttempts = 0;
}

// ---- connect limit and watch -----------------------------------------------

void CallSupervisor::armConnectTimeout()
{
    _drop(m_connectTimeout);
    m_connectTimeout = _timer(m_timings.connectTimeout, true, &CallSupervisor::_onConnectTimeout);
}

void CallSupervisor::_onConnectTimeout()
{
    _drop(m_connectTimeout);
    const CallPhase phase = m_call.phase();
    if (phase != CallPhase::connecting && phase != CallPhase::outgoing && phase != CallPhase::incoming)
        return;
    m_call.endLabel = QStringLiteral("No answer");
    m_call.errorText.reset();
    Q_EMIT changed();
    Q_EMIT endCall(CallEvent::ConnectTimeout, QStringLiteral("no_answer"));
}

void CallSupervisor::startConnectWatch()
{
    _stopConnectWatch();
    m_connectWatch = _timer(m_timings.connectWatch, false, &CallSupervisor::probe);
}

void CallSupervisor::_stopConnectWatch()
{
    _drop(m_connectWatch);
}

void CallSupervisor::probe()
{
    if (!m_media.peer())
        return;
    const CallPhase phase = m_call.phase();
    if (phase == CallPhase::connected) {
        _stopConnectWatch();
        return;
    }
    if (phase == CallPhase::idle || phase == CallPhase::ended)
        return;
    if (m_media.connectionUp())
        Q_EMIT connectionFound();
}

void CallSupervisor::connected(bool wasReconnecting, bool wasConnected)
{
    _drop(m_connectTimeout);
    _stopConnectWatch();
    _clearRecovery();
    if (wasReconnecting) {
        // The window closes only once the connection held for a while: a
        // drop within that time goes on counting against it.
        const quint64 epoch = m_epoch;
        QTimer::singleShot(m_timings.reconnectStable, this, [this, epoch] {
            if (epoch == m_epoch && m_call.state == CallState::Connected) {
                m_restartAttempts = 0;
                m_windowStart.reset();
            }
        });
    } else if (!wasConnected) {
        m_restartAttempts = 0;
        m_windowStart.reset();
    }
    // A repeated "connected" (the ICE and the peer state both report it)
    // leaves the window to the stable timer.
    _startPing();
}

// ---- recovery, restarts and give-up ----------------------------------------

void CallSupervisor::_markReconnecting(CallEvent event)
{
    const CallPhase phase = m_call.phase();
    if (phase == CallPhase::ended || phase == CallPhase::idle)
        return;
    if (!m_windowStart)
        m_windowStart = _now();
    const CallState before = m_call.state;
    m_call.apply(event);
    if (m_call.state != before)
        Q_EMIT changed();
}

void CallSupervisor::recovered()
{
    m_call.apply(CallEvent::Recovered);
}

bool CallSupervisor::_budgetExhausted() const
{
    return m_windowStart && m_windowStart->msecsTo(_now()) >= qint64(m_timings.reconnectBudget.count());
}

void CallSupervisor::_clearRecovery()
{
    _drop(m_recovery);
    _drop(m_giveUp);
}

void CallSupervisor::connectionDropped(bool immediate)
{
    if (!m_media.peer() || !m_call.callId || _ending())
        return;
    if (_answered()) {
        _markReconnecting(CallEvent::ConnectionDown);
        if (_budgetExhausted()) {
            _failCallLost();
            return;
        }
    }
    armGiveUp();
    _drop(m_recovery);
    if (immediate) {
        _runRecovery();
        return;
    }
    m_recovery = _timer(m_timings.iceRecoveryDelay, true, &CallSupervisor::_runRecovery);
}

void CallSupervisor::_runRecovery()
{
    _drop(m_recovery);
    if (!m_media.peer() || _ending())
        return;
    if (m_media.connectionUp()) {
        _clearRecovery();
        recovered();
        Q_EMIT changed();
        return;
    }
    if (_budgetExhausted())
        _failCallLost();
    else
        _tryRestart();
}

bool CallSupervisor::restartAllowed() const
{
    const qint64 connectedFor = m_call.connectedAt ? m_call.connectedAt->msecsTo(_now()) : 0;
    return connectedFor >= qint64(m_timings.restartMinConnected.count());
}

void CallSupervisor::restartOfferArrived()
{
    _markReconnecting(CallEvent::RestartOffer);
}

QCoro::Task<void> CallSupervisor::_tryRestart()
{
    PeerConnection *peer = m_media.peer();
    if (!peer || !m_call.conversationId || !m_call.callId || _ending() || m_restartInFlight
        || m_call.phase() != CallPhase::connected || !m_media.remoteDescriptionSet())
        co_return;
    if (!restartAllowed())
        co_return;
    _markReconnecting(CallEvent::ConnectionDown);
    armGiveUp();
    if (m_restartAttempts >= kMaxIceRestarts || _budgetExhausted()) {
        _failCallLost();
        co_return;
    }
    if (!m_call.isCaller || !m_restartOffer)
        co_return; // the caller's restart offer is answered by the signal handling

    QPointer<CallSupervisor> self(this);
    const quint64 epoch = m_epoch;
    m_restartInFlight = true;
    ++m_restartAttempts;
    try {
        // A new ICE session on the running tracks (an engine that cannot
        // is left to refuse the offer).
        if (!peer->restartIce())
            qCInfo(lcCall) << "the engine did not restart ICE";
        QCoro::Task<void> offer = m_restartOffer();
        co_await std::move(offer);
        if (!self || epoch != m_epoch || _ending())
            throw WebRtcError(QStringLiteral("the call ended during the restart"));
        startConnectWatch();
    } catch (const std::exception &e) {
        if (self) {
            qCInfo(lcCall).noquote() << QStringLiteral("ICE restart failed: ") + QString::fromUtf8(e.what());
            if (epoch == m_epoch && !_ending())
                _markReconnecting(CallEvent::ConnectionDown);
        }
    }
    if (self)
        m_restartInFlight = false;
}

void CallSupervisor::armGiveUp()
{
    if (m_giveUp || _ending())
        return;
    m_giveUp = _timer(_answered() ? m_timings.iceGiveUpAnswered : m_timings.iceGiveUpUnanswered, true,
                      &CallSupervisor::_onGiveUp);
}

void CallSupervisor::_onGiveUp()
{
    _drop(m_giveUp);
    if (_ending() || !m_media.peer())
        return;
    if (m_media.connectionUp()) {
        recovered();
        _clearRecovery();
        Q_EMIT changed();
        return;
    }
    if (_answered()) {
        _failCallLost();
        return;
    }
    QString reason;
    if (m_media.remoteDescriptionSet()) {
        m_call.errorText = QStringLiteral("Could not connect. Check network / firewall and try again.");
        m_call.endLabel = QStringLiteral("Could not connect");
        reason = QStringLiteral("connection_failed");
    } else {
        m_call.errorText = QStringLiteral("No answer");
        m_call.endLabel = QStringLiteral("No answer");
        reason = QStringLiteral("no_answer");
    }
    Q_EMIT changed();
    Q_EMIT endCall(CallEvent::GiveUp, reason);
}

void CallSupervisor::_failCallLost()
{
    m_call.errorText = QStringLiteral("Connection lost");
    m_call.endLabel = QStringLiteral("Call failed");
    Q_EMIT changed();
    Q_EMIT endCall(CallEvent::GiveUp, QStringLiteral("ice_failed"));
}

// ---- pings -------------------------------------------------------------------

void CallSupervisor::_startPing()
{
    _drop(m_ping);
    m_ping = _timer(m_timings.pingInterval, false, &CallSupervisor::_sendPing);
    _sendPing();
}

void CallSupervisor::_sendPing()
{
    const CallState state = m_call.state;
    const bool up = state == CallState::Connected || state == CallState::Reconnecting || state == CallState::Recovering;
    if (!m_call.callId || !m_call.conversationId || !up)
        return;
    // Fire and forget: a lost ping is followed by the next one.
    const QString callId = *m_call.callId;
    const qint64 conversationId = *m_call.conversationId;
    auto send = [](CallSignalingService *signaling, QString id, qint64 conversation) -> QCoro::Task<void> {
        try {
            co_await signaling->sendPing(id, conversation);
        } catch (...) {
        }
    };
    send(m_signaling, callId, conversationId);
}
