// Supervision of a call's connection: the connect limit and watch, recovery
// after a drop, the caller's ICE restarts (the callee answers the caller's
// restart offer), the give-up, pings, and the two candidate queues. Its
// outcomes reach the call's state as connection events.
#include "call/webrtc_call_controller.h"

#include "services/call_signaling_service.h"
#include "platform/errors.h"
#include "utils/logging.h"

#include <QPointer>
#include <QCoroTimer>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <vector>

// ---- supervision -----------------------------------------------------------

void WebRtcCallController::_armConnectTimeout()
{
    _cancelConnectTimeout();
    m_connectTimeoutTimer = new QTimer(this);
    m_connectTimeoutTimer->setSingleShot(true);
    m_connectTimeoutTimer->setInterval(m_timings.connectTimeout);
    connect(m_connectTimeoutTimer, &QTimer::timeout, this, &WebRtcCallController::_onConnectTimeout);
    m_connectTimeoutTimer->start();
}

void WebRtcCallController::_cancelConnectTimeout()
{
    _dropTimer(m_connectTimeoutTimer);
}

void WebRtcCallController::_onConnectTimeout()
{
    _cancelConnectTimeout();
    if (phase() != CallPhase::connecting && phase() != CallPhase::outgoing && phase() != CallPhase::incoming)
        return;
    m_call.endLabel = QStringLiteral("No answer");
    m_call.errorText.reset();
    _apply(CallEvent::ConnectTimeout);
    _safeNotify();
    hangUp(true, QStringLiteral("no_answer"));
}

void WebRtcCallController::_setReconnecting()
{
    if (phase() == CallPhase::ended || phase() == CallPhase::idle)
        return;
    if (!m_reconnectWindowStart)
        m_reconnectWindowStart = _now();
    if (!m_reconnecting) {
        m_reconnecting = true;
        _apply(CallEvent::ConnectionDown);
        _safeNotify();
    }
}

void WebRtcCallController::_connectionFoundUp()
{
    m_reconnecting = false;
    if (m_call.state == CallState::Reconnecting)
        _apply(CallEvent::ConnectionUp);
}

void WebRtcCallController::_startConnectWatch()
{
    _stopConnectWatch();
    m_connectWatchTimer = new QTimer(this);
    m_connectWatchTimer->setInterval(m_timings.connectWatch);
    connect(m_connectWatchTimer, &QTimer::timeout, this, &WebRtcCallController::_probeConnected);
    m_connectWatchTimer->start();
}

void WebRtcCallController::_stopConnectWatch()
{
    _dropTimer(m_connectWatchTimer);
}

// ---- recovery, ICE restarts, give-up and pings ----------------------------

bool WebRtcCallController::_connectionUp() const
{
    if (!m_peer)
        return false;
    const IceConnectionState ice = m_peer->iceConnectionState();
    return ice == IceConnectionState::Connected || ice == IceConnectionState::Completed ||
           m_peer->connectionState() == PeerConnectionState::Connected;
}

bool WebRtcCallController::_reconnectBudgetExhausted() const
{
    return m_reconnectWindowStart &&
           m_reconnectWindowStart->msecsTo(_now()) >= qint64(m_timings.reconnectBudget.count());
}

void WebRtcCallController::_clearIceRecovery()
{
    _dropTimer(m_iceRecoveryTimer);
    _dropTimer(m_iceGiveUpTimer);
}

void WebRtcCallController::_scheduleIceRecovery(bool immediate)
{
    if (!m_peer || !m_call.callId || m_hangingUp)
        return;
    if (phase() == CallPhase::connected || m_call.connectedAt) {
        _setReconnecting();
        if (_reconnectBudgetExhausted()) {
            _failCallLost();
            return;
        }
    }
    _armIceGiveUp();
    _dropTimer(m_iceRecoveryTimer);
    if (immediate) {
        _runIceRecovery();
        return;
    }
    m_iceRecoveryTimer = new QTimer(this);
    m_iceRecoveryTimer->setSingleShot(true);
    m_iceRecoveryTimer->setInterval(m_timings.iceRecoveryDelay);
    connect(m_iceRecoveryTimer, &QTimer::timeout, this, [this] {
        _dropTimer(m_iceRecoveryTimer);
        _runIceRecovery();
    });
    m_iceRecoveryTimer->start();
}

void WebRtcCallController::_runIceRecovery()
{
    if (!m_peer || m_hangingUp)
        return;
    if (_connectionUp()) {
        _clearIceRecovery();
        _connectionFoundUp();
        _safeNotify();
        return;
    }
    if (_reconnectBudgetExhausted())
        _failCallLost();
    else
        _tryIceRestart();
}

QCoro::Task<void> WebRtcCallController::_tryIceRestart()
{
    if (!m_peer || !m_call.conversationId || !m_call.callId || m_hangingUp || m_iceRestartInFlight ||
        phase() != CallPhase::connected || !m_remoteDescriptionSet)
        co_return;
    const qint64 connectedFor = m_call.connectedAt ? m_call.connectedAt->msecsTo(_now()) : 0;
    if (connectedFor < qint64(m_timings.restartMinConnected.count()))
        co_return;
    _setReconnecting();
    _armIceGiveUp();
    if (m_iceRestartAttempts >= kMaxIceRestarts || _reconnectBudgetExhausted()) {
        _failCallLost();
        co_return;
    }
    if (!m_call.isCaller)
        co_return; // the caller's restart offer is answered by the signal handling

    QPointer<WebRtcCallController> self(this);
    const quint64 generation = m_generation;
    m_iceRestartInFlight = true;
    ++m_iceRestartAttempts;
    try {
        PeerConnection *peer = m_peer.get();
        // A new ICE session on the running tracks (an engine that cannot
        // is left to refuse the offer below).
        if (!peer->restartIce())
            qCInfo(lcCall) << "the engine did not restart ICE";
        OfferOptions options{true, m_call.video};
        options.iceRestart = true;
        const QJsonObject sdp = co_await _setLocalOffer(peer, options, generation);
        if (!self || !_current(generation) || m_peer.get() != peer)
            throw WebRtcError(QStringLiteral("the call changed during the restart"));
        // The answer to this offer is applied like a first answer.
        m_remoteDescriptionSet = false;
        const std::optional<QString> callId = m_call.callId;
        const qint64 conversationId = *m_call.conversationId;
        const bool video = m_call.video;
        CallSignalingService *signaling = m_signaling;
        co_await signaling->sendOffer(callId, conversationId, sdp, video, true);
        if (!self || !_current(generation))
            throw WebRtcError(QStringLiteral("the call ended during the restart"));
        co_await _flushLocalIce();
        if (!self || !_current(generation))
            throw WebRtcError(QStringLiteral("the call ended during the restart"));
        _startConnectWatch();
    } catch (const std::exception &e) {
        if (self) {
            qCInfo(lcCall).noquote() << QStringLiteral("ICE restart failed: ") + QString::fromUtf8(e.what());
            if (_current(generation))
                _setReconnecting();
        }
    }
    if (self)
        m_iceRestartInFlight = false;
}

void WebRtcCallController::_armIceGiveUp()
{
    if (m_iceGiveUpTimer || m_hangingUp)
        return;
    const bool answered = phase() == CallPhase::connected || m_call.connectedAt;
    m_iceGiveUpTimer = new QTimer(this);
    m_iceGiveUpTimer->setSingleShot(true);
    m_iceGiveUpTimer->setInterval(answered ? m_timings.iceGiveUpAnswered : m_timings.iceGiveUpUnanswered);
    connect(m_iceGiveUpTimer, &QTimer::timeout, this, &WebRtcCallController::_onIceGiveUp);
    m_iceGiveUpTimer->start();
}

void WebRtcCallController::_onIceGiveUp()
{
    _dropTimer(m_iceGiveUpTimer);
    if (m_hangingUp || !m_peer)
        return;
    if (_connectionUp()) {
        _connectionFoundUp();
        _clearIceRecovery();
        _safeNotify();
        return;
    }
    if (phase() == CallPhase::connected || m_call.connectedAt) {
        _failCallLost();
        return;
    }
    QString reason;
    if (m_remoteDescriptionSet) {
        m_call.errorText = QStringLiteral("Could not connect. Check network / firewall and try again.");
        m_call.endLabel = QStringLiteral("Could not connect");
        reason = QStringLiteral("connection_failed");
    } else {
        m_call.errorText = QStringLiteral("No answer");
        m_call.endLabel = QStringLiteral("No answer");
        reason = QStringLiteral("no_answer");
    }
    m_reconnecting = false;
    _safeNotify();
    hangUp(true, reason);
}

void WebRtcCallController::_failCallLost()
{
    m_call.errorText = QStringLiteral("Connection lost");
    m_call.endLabel = QStringLiteral("Call failed");
    m_reconnecting = false;
    _safeNotify();
    hangUp(true, QStringLiteral("ice_failed"));
}

void WebRtcCallController::_startPing()
{
    _stopPing();
    m_pingTimer = new QTimer(this);
    m_pingTimer->setInterval(m_timings.pingInterval);
    connect(m_pingTimer, &QTimer::timeout, this, &WebRtcCallController::_sendPing);
    m_pingTimer->start();
    _sendPing();
}

void WebRtcCallController::_sendPing()
{
    if (!m_call.callId || !m_call.conversationId || m_hangingUp || (phase() != CallPhase::connected && !m_reconnecting))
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

void WebRtcCallController::_stopPing()
{
    _dropTimer(m_pingTimer);
}

// ---- local candidates ------------------------------------------------------

namespace {
int candidateRank(const QJsonObject &entry)
{
    const QString text = entry.value(QStringLiteral("candidate")).toString();
    if (text.contains(QLatin1String("typ relay")))
        return 0;
    if (text.contains(QLatin1String("typ srflx")))
        return 1;
    return 2;
}

// The service refused the candidate itself: sending it again cannot help.
bool refusedForGood(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException &e) {
        return e.statusCode() >= 400 && e.statusCode() < 500 && e.statusCode() != 408 && e.statusCode() != 429;
    } catch (...) {
    }
    return false;
}
} // namespace

QCoro::Task<bool> WebRtcCallController::_sendLocalIce(QJsonObject candidate, quint64 generation)
{
    QPointer<WebRtcCallController> self(this);
    for (int attempt = 1; attempt <= kLocalIceTries; ++attempt) {
        if (!self || generation != m_generation)
            co_return true; // the call is gone: nothing to retry
        std::exception_ptr failure;
        if (m_call.callId && m_call.conversationId) {
            const QString callId = *m_call.callId;
            const qint64 conversationId = *m_call.conversationId;
            CallSignalingService *signaling = m_signaling;
            try {
                co_await signaling->sendIce(callId, candidate, conversationId);
                co_return true;
            } catch (...) {
                failure = std::current_exception();
            }
            if (!self)
                co_return true;
            if (refusedForGood(failure)) {
                qCInfo(lcCall) << "Local ICE candidate refused by the service; dropped";
                co_return true;
            }
        }
        QTimer pause;
        pause.setSingleShot(true);
        pause.start(m_timings.iceSendRetryPause * attempt);
        co_await pause;
        if (!self)
            co_return true;
    }
    co_return false;
}

QCoro::Task<void> WebRtcCallController::_flushLocalIce()
{
    if (m_flushingLocalIce || m_offerReplyPending || !m_call.callId || !m_call.conversationId || m_pendingLocalIce.isEmpty())
        co_return;
    QPointer<WebRtcCallController> self(this);
    const quint64 generation = m_generation;
    m_flushingLocalIce = true;
    std::stable_sort(m_pendingLocalIce.begin(), m_pendingLocalIce.end(),
                     [](const QJsonObject &x, const QJsonObject &y) { return candidateRank(x) < candidateRank(y); });
    while (!m_pendingLocalIce.isEmpty() && m_call.callId && m_call.conversationId && generation == m_generation) {
        const qsizetype n = std::min<qsizetype>(kLocalIceBatch, m_pendingLocalIce.size());
        const QList<QJsonObject> batch = m_pendingLocalIce.mid(0, n);
        m_pendingLocalIce.remove(0, n);
        // Started together: each task runs until its first wait.
        std::vector<QCoro::Task<bool>> tries;
        for (const QJsonObject &candidate : batch)
            tries.push_back(_sendLocalIce(candidate, generation));
        QList<QJsonObject> failed;
        for (size_t i = 0; i < tries.size(); ++i) {
            const bool sent = co_await std::move(tries[i]);
            if (!sent)
                failed.append(batch[i]);
        }
        if (!self)
            co_return;
        if (!failed.isEmpty()) {
            if (generation == m_generation) {
                for (const QJsonObject &candidate : std::as_const(failed)) {
                    // A network that never takes it must not keep the call sending it.
                    const QString key = candidate.value(QStringLiteral("candidate")).toString();
                    if (++m_localIceFailedRounds[key] < kLocalIceMaxRounds)
                        m_pendingLocalIce.append(candidate);
                    else
                        qCInfo(lcCall) << "Local ICE candidate given up after repeated failures";
                }
            }
            break;
        }
    }
    m_flushingLocalIce = false;
    // Failed candidates go again at once, for as long as the call holds its ids.
    if (generation == m_generation && !m_pendingLocalIce.isEmpty() && m_call.callId)
        _flushLocalIce();
}

QCoro::Task<void> WebRtcCallController::_flushPendingIce()
{
    if (!m_peer)
        co_return;
    QPointer<WebRtcCallController> self(this);
    PeerConnection *peer = m_peer.get();
    const QList<IceCandidate> pending = m_pendingRemoteIce;
    m_pendingRemoteIce.clear();
    for (const IceCandidate &candidate : pending) {
        try {
            co_await peer->addIceCandidate(candidate);
        } catch (...) {
        }
        if (!self || m_peer.get() != peer)
            co_return;
    }
}
