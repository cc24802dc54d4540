#include "call/webrtc_call_controller.h"

#include "call/call_effects.h"
#include "call/call_media.h"
#include "call/call_supervisor.h"
#include "config/pref_keys.h"
#include "platform/preferences.h"
#include "services/background_inbox.h"
#include "services/call_signaling_service.h"
#include "services/notification_service.h"
#include "utils/logging.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>
#include <QUuid>

#include <QCoroTimer>

#include <exception>

namespace {
QString failureText(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("Unknown error");
}

QString answerFailureText(const QString &text)
{
    // A blocked or missing microphone is said as it is: tapping again would not help.
    if (text.startsWith(QLatin1String("Microphone")))
        return text;
    const QString lower = text.toLower();
    for (const char *network : {"connection closed", "clientexception", "socketexception", "timed out"})
        if (lower.contains(QLatin1String(network)))
            return QStringLiteral("Network glitch answering \u2014 tap Accept again.");
    return QStringLiteral("Could not answer call. Tap Accept again.");
}
} // namespace

WebRtcCallController::WebRtcCallController(CallSignalingService *signaling, CallEffectRunner &effects,
                                           EngineFactory engineFactory, QObject *parent)
    : QObject(parent)
    , m_signaling(signaling)
    , m_effects(effects)
    , m_clock([] { return QDateTime::currentDateTimeUtc(); })
    , m_media(new CallMedia(m_call, effects, std::move(engineFactory), this))
    , m_supervisor(new CallSupervisor(m_call, *m_media, signaling, this))
{
    // Each signal of these is one notification, as the controller's own.
    connect(m_media, &CallMedia::changed, this, &WebRtcCallController::_safeNotify);
    connect(m_media, &CallMedia::callVideoChanged, this, [this](bool video) { m_call.video = video; });
    connect(m_media, &CallMedia::shareChanged, this, &WebRtcCallController::_notifyScreenShareSignal);
    connect(m_supervisor, &CallSupervisor::changed, this, &WebRtcCallController::_safeNotify);
    connect(m_supervisor, &CallSupervisor::connectionFound, this, &WebRtcCallController::_markConnected);
    connect(m_supervisor, &CallSupervisor::endCall, this,
            [this](CallEvent cause, const QString &reason) { _end(cause, true, reason); });
    m_supervisor->setRestartOffer([this] {
        _newNegotiation();
        return _sendRestartOffer();
    });
    m_supervisor->setTimings(m_timings);
}

WebRtcCallController::~WebRtcCallController()
{
    // Both read the call in hand: they go before it does. The media close
    // the peer and stop the captures.
    delete m_supervisor;
    delete m_media;
}

void WebRtcCallController::setTimings(const Timings &timings)
{
    m_timings = timings;
    m_supervisor->setTimings(timings);
    m_media->setRemotePaintFallback(timings.remotePaintFallback);
}

void WebRtcCallController::setClock(Clock clock)
{
    m_clock = clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); });
    m_supervisor->setClock(m_clock);
}

void WebRtcCallController::_takeCall(CallSession session)
{
    m_call = std::move(session);
    ++m_callSerial;
}

CallMedia::Alive WebRtcCallController::_alive() const
{
    return [this, generation = m_generation] { return _current(generation); };
}

void WebRtcCallController::_notifyScreenShareSignal(bool active)
{
    if (!m_call.callId || !m_call.conversationId)
        return;
    auto send = [](CallSignalingService *signaling, bool active, QString callId,
                   qint64 conversationId) -> QCoro::Task<void> {
        try {
            co_await signaling->sendScreenShare(active, callId, conversationId);
        } catch (const std::exception &e) {
            // The other side keeps its earlier view of the share.
            qCInfo(lcCall) << "screen share notice not sent:" << e.what();
        }
    };
    // Not awaited: the notice may land after the local state changed.
    const QString callId = *m_call.callId;
    const qint64 conversationId = *m_call.conversationId;
    send(m_signaling, active, callId, conversationId);
}

QCoro::Task<void> WebRtcCallController::startScreenShare(std::optional<QString> sourceId)
{
    return m_media->startScreenShare(std::move(sourceId), _alive());
}

QCoro::Task<void> WebRtcCallController::stopScreenShare()
{
    return m_media->stopScreenShare(_alive());
}

void WebRtcCallController::_tearDownMedia()
{
    // Supervision of this peer first, so nothing it starts meets a half-gone
    // call; then the media; then what waited for this peer.
    m_supervisor->peerGone();
    m_media->tearDown();
    m_pendingLocalIce.clear();
    m_localIceFailedRounds.clear();
    m_pendingRemoteIce.clear();
    m_refusedAnswers = 0;
    m_offerReplyPending = false;
    m_renegotiationPending = false;
    m_renegotiationWanted = false;
}

QDateTime WebRtcCallController::_now() const
{
    return m_clock().toUTC();
}

std::optional<qint64> WebRtcCallController::_selfUserId() const
{
    return m_selfUser ? m_selfUser() : std::nullopt;
}

void WebRtcCallController::_safeNotify()
{
    // One queued emission per call, never merged.
    QMetaObject::invokeMethod(this, &WebRtcCallController::changed, Qt::QueuedConnection);
}

QString WebRtcCallController::newCallId()
{
    // QUuid::createUuid is version 4 from the system's secure source.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

QString WebRtcCallController::toString() const
{
    return QStringLiteral("WebRtcCallController(phase=") + callPhaseText(phase()) + QStringLiteral(", callId=")
           + m_call.callId.value_or(QStringLiteral("null")) + QStringLiteral(", video=")
           + (m_call.video ? QStringLiteral("true") : QStringLiteral("false")) + QLatin1Char(')');
}

QCoro::Task<void> WebRtcCallController::startOutgoing(CallTarget target)
{
    if (phase() != CallPhase::idle)
        co_return;
    QPointer<WebRtcCallController> self(this);
    const quint64 generation = ++m_generation;

    std::exception_ptr failure;
    try {
        _takeCall(CallSession::placed(target, newCallId()));
        _apply(CallEvent::Place);
        m_supervisor->beginCall();
        m_media->beginCall();
        m_offerIce.clear();
        _safeNotify();
        // A frame for the call page before the media: at the first call of
        // the process they hold this thread while the engine starts.
        {
            QTimer frame;
            frame.setSingleShot(true);
            frame.start(m_timings.firstFrame);
            co_await frame;
        }
        if (!self)
            co_return;
        if (!_current(generation))
            throw WebRtcError(QStringLiteral("the call ended before it started"));
        // Warm the cache; the peer awaits the list itself.
        QCoro::Task<CallSignalingService::IceServers> warm = m_signaling->fetchIceServers(false);
        m_media->warmUp(_alive());

        m_supervisor->armConnectTimeout();

        co_await _preparePeer(true);
        if (!self)
            co_return;
        if (_current(generation)) {
            // Once per call, here: the peer's preparation frees the audio
            // output first, which would cut a ringback started earlier.
            m_effects.run(_apply(CallEvent::OfferSent), m_call.callId);
            Q_EMIT signalsWanted();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (!failure) {
        co_return;
    }

    const QString text = failureText(failure);
    qCInfo(lcCall).noquote() << QStringLiteral("Call start failed: ") + text;
    if (generation != m_generation) {
        // Hung up, reset or replaced meanwhile: the failure is only the
        // teardown of a call the user already left.
        co_return;
    }
    m_effects.stopTones();
    if (!m_call.callId || m_call.state == CallState::Ending) {
        m_call.errorText = text;
        _apply(CallEvent::Failed);
        _safeNotify();
    } else {
        try {
            co_await hangUp(true, QStringLiteral("failed"));
        } catch (...) {
            if (!self)
                co_return;
            m_call.errorText = text;
            _apply(CallEvent::Failed);
            _safeNotify();
        }
        if (!self)
            co_return;
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> WebRtcCallController::prepareIncoming(CallSignal offer, std::optional<QString> peerAvatarUrl,
                                                        QString peerName)
{
    const std::optional<qint64> me = _selfUserId();
    if (me && (offer.fromUserId == *me || offer.toUserId != *me)) {
        // Our own offer, or one meant for another account: never ring for it.
        qCInfo(lcCall) << "Ignored an offer not addressed to this user";
        co_return;
    }
    QPointer<WebRtcCallController> self(this);
    const quint64 generation = ++m_generation;

    if (m_call.state == CallState::Ending) {
        // The older call's hang-up is still waiting on the service and
        // leaves this one alone: its media go now. The candidates buffered
        // for this offer stay.
        const QList<IceCandidate> buffered = m_pendingRemoteIce;
        _tearDownMedia();
        m_pendingRemoteIce = buffered;
    }
    _takeCall(CallSession::presented(offer, peerName, peerAvatarUrl));
    // Rings once per presented call, and names it for the background poller.
    m_effects.run(_apply(CallEvent::Present), m_call.callId);
    m_supervisor->beginCall();
    m_media->beginCall();
    // Candidates the orchestration buffered from the offer's batch.
    m_offerIce = m_pendingRemoteIce;
    _safeNotify();

    m_supervisor->armConnectTimeout();
    Q_EMIT signalsWanted();
    m_media->warmUp(_alive());
    Q_UNUSED(generation);
    Q_UNUSED(self);
    co_return;
}

QCoro::Task<void> WebRtcCallController::acceptIncoming()
{
    if (!m_call.heldOffer || !m_call.conversationId || phase() == CallPhase::connecting
        || phase() == CallPhase::connected)
        co_return;
    const CallSignal offer = *m_call.heldOffer;
    const qint64 conversationId = *m_call.conversationId;
    QPointer<WebRtcCallController> self(this);
    const quint64 generation = m_generation;

    _apply(CallEvent::Accept);
    _safeNotify();
    m_supervisor->armConnectTimeout();
    m_call.callId = offer.callId;

    // Back to incoming with the offer held, still polling under the offer's
    // call id: Decline, the time-out and the caller's end keep working.
    // The offer stays held in memory for another Accept; the cached copy
    // with its SDP is not kept on disk after a failed one.
    auto backToIncoming = [this, offer](const QString &text) {
        Preferences::instance().remove(PrefKeys::pendingIncomingOffer);
        m_call.errorText = text;
        _tearDownMedia();
        m_pendingRemoteIce = m_offerIce;
        _apply(CallEvent::AcceptFailed);
        m_call.heldOffer = offer;
        m_call.callId = offer.callId;
        Q_EMIT signalsWanted();
        _safeNotify();
    };

    std::exception_ptr failure;
    try {
        Q_EMIT signalsWanted();
        co_await m_effects.releaseTonesForMedia();
        if (!self)
            co_return;
        co_await m_effects.cancelIncomingNotice();
        if (!self)
            co_return;
        m_effects.setActiveCall(offer.callId);
        co_await m_effects.stopVoiceForCall();
        if (!self)
            co_return;
        if (!_current(generation)) {
            co_return;
        }
        m_media->resetSpeaker();
        _safeNotify();

        co_await _preparePeer(false, true);
        if (!self)
            co_return;
        if (!_current(generation)) {
            co_return;
        }

        const std::optional<QJsonObject> sdp = offer.sdp();
        if (!sdp) {
            m_call.errorText = QStringLiteral("Missing offer SDP");
            _apply(CallEvent::Failed);
            _tearDownMedia();
            _safeNotify();
            co_return;
        }

        const QJsonObject remote = sanitizeSdpMap(*sdp);
        const SessionDescription remoteDescription{remote.value(QStringLiteral("type")).toString(),
                                                   remote.value(QStringLiteral("sdp")).toString()};
        PeerConnection *peer = m_media->peer();
        bool applied = true;
        try {
            co_await peer->setRemoteDescription(remoteDescription);
        } catch (...) {
            applied = false;
        }
        if (!self)
            co_return;
        if (!_current(generation)) {
            co_return;
        }
        if (!applied) {
            backToIncoming(QStringLiteral("Could not accept call (SDP). Try again."));
            co_return;
        }
        m_media->setRemoteDescriptionSet(true);

        co_await _flushPendingIce();
        if (!self)
            co_return;
        if (!_current(generation) || m_media->peer() != peer)
            throw WebRtcError(QStringLiteral("the call changed while answering"));
        const OfferOptions options{true, m_call.video};
        const SessionDescription created = co_await peer->createAnswer(options);
        if (!self)
            co_return;
        // A hang-up meanwhile closed this peer and will delete it.
        if (!_current(generation) || m_media->peer() != peer)
            throw WebRtcError(QStringLiteral("the call changed while answering"));
        const SessionDescription answer = sanitizedSessionDescription(created);
        co_await peer->setLocalDescription(answer);
        if (!self)
            co_return;
        if (!_current(generation))
            throw WebRtcError(QStringLiteral("the call changed while answering"));

        const QString callId = offer.callId;
        const QJsonObject sent =
            sanitizeSdpMap(QJsonObject{{QStringLiteral("type"), answer.type}, {QStringLiteral("sdp"), answer.sdp}});
        const bool video = m_call.video;
        CallSignalingService *signaling = m_signaling;
        const CallSignal reply = co_await signaling->sendAnswer(callId, conversationId, sent, video);
        if (!self)
            co_return;
        if (!_current(generation) || phase() != CallPhase::connecting) {
            // The call ended while the answer was on its way: a late reply
            // must not bring it back to life.
            co_return;
        }
        _applyAnswerClock(reply.createdAt);
        _apply(CallEvent::AnswerSent);
        m_call.errorText.reset();
        m_call.heldOffer.reset();
        m_offerIce.clear();
        co_await _flushLocalIce();
        if (!self)
            co_return;
        if (_current(generation)) {
            m_supervisor->armGiveUp();
            m_supervisor->startConnectWatch();
            _probeConnected();
            m_media->applyAudioRoute();
            _safeNotify();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure && _current(generation) && phase() != CallPhase::ended) {
        const QString text = failureText(failure);
        qCInfo(lcCall).noquote() << QStringLiteral("Answer failed: ") + text;
        backToIncoming(answerFailureText(text));
    }
}

QCoro::Task<void> WebRtcCallController::rejectIncoming()
{
    QPointer<WebRtcCallController> self(this);
    const quint64 serial = m_callSerial;
    m_media->dropPrewarmedCapture();
    if (m_call.callId && m_call.conversationId) {
        const QString callId = *m_call.callId;
        const qint64 conversationId = *m_call.conversationId;
        const QString reason = QStringLiteral("declined");
        CallSignalingService *signaling = m_signaling;
        try {
            co_await signaling->endCall(callId, conversationId, reason);
        } catch (...) {
        }
        if (!self)
            co_return;
        // Reset or replaced while the decline was on its way: the call in
        // hand now is not the declined one.
        if (!_sameCall(serial))
            co_return;
    }
    m_call.endLabel.reset();
    co_await hangUp(false);
}

QCoro::Task<void> WebRtcCallController::hangUp(bool notifyRemote, QString reason)
{
    return _end(CallEvent::HangUp, notifyRemote, std::move(reason));
}

QCoro::Task<void> WebRtcCallController::_end(CallEvent cause, bool notifyRemote, QString reason)
{
    // Ending is the hang-up running: one at a time.
    if (m_call.state == CallState::Ending)
        co_return;
    _apply(cause);
    if (m_call.state != CallState::Ending)
        _apply(CallEvent::HangUp);
    ++m_generation;
    QPointer<WebRtcCallController> self(this);
    // After every wait the call in hand may be another: a reset (which wins)
    // or a newly presented call. Then this hang-up is done with its own.
    const quint64 serial = m_callSerial;
    const std::optional<QString> callId = m_call.callId;
    const std::optional<qint64> conversationId = m_call.conversationId;

    m_supervisor->stop();

    try {
        co_await m_effects.cancelIncomingNotice();
        if (!self)
            co_return;
        // A newer call's ringtone plays on; a reset's silence stays.
        if (_sameCall(serial) || !callStateLive(m_call.state)) {
            co_await m_effects.stopTones();
            if (!self)
                co_return;
        }
        if (_sameCall(serial))
            m_effects.setActiveCall(std::nullopt);
    } catch (...) {
    }
    if (!self || !_sameCall(serial))
        co_return;

    if (notifyRemote && callId && conversationId) {
        CallSignalingService *signaling = m_signaling;
        const QString id = *callId;
        const qint64 conversation = *conversationId;
        const QString sentReason = reason;
        try {
            co_await signaling->endCall(id, conversation, sentReason);
        } catch (...) {
        }
        if (!self || !_sameCall(serial))
            co_return;
    }

    static const QStringList kLabelledWithoutNotice{QStringLiteral("no_answer"), QStringLiteral("timeout"),
                                                    QStringLiteral("declined"),  QStringLiteral("busy"),
                                                    QStringLiteral("rejected"),  QStringLiteral("ice_failed")};
    if (!m_call.endLabel && (notifyRemote || kLabelledWithoutNotice.contains(reason)))
        m_call.endLabel = callEndStatusLabel(reason);

    _tearDownMedia();
    m_call.heldOffer.reset();
    m_offerIce.clear();
    m_call.connectedAt.reset();
    m_call.answeredAt.reset();
    _apply(CallEvent::HangUpDone);
    _safeNotify();
}

QCoro::Task<void> WebRtcCallController::reset()
{
    QPointer<WebRtcCallController> self(this);
    ++m_generation;
    m_supervisor->stop();
    _tearDownMedia();

    _takeCall(CallSession::afterReset(m_call));
    m_offerIce.clear();
    m_media->resetControls();

    m_effects.setActiveCall(std::nullopt);
    _safeNotify();
    Q_UNUSED(self);
    co_return;
}
