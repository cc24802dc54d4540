#include "call/call.h"

#include "call/call_effects.h"
#include "call/call_media.h"
#include "call/call_supervisor.h"
#include "config/pref_keys.h"
#include "platform/errors.h"
#include "platform/preferences.h"
#include "services/calls/call_signaling_service.h"
#include "utils/logging.h"
#include "utils/sdp_normalize.h"

#include <QPointer>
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

// What the callee reads after a failed answer, by the kind of failure.
QString answerFailureText(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CallCaptureError &e) {
        // A blocked or missing microphone is said as it is: tapping again would not help.
        return e.message();
    } catch (const NetworkError &) {
        return QStringLiteral("Network glitch answering \u2014 tap Accept again.");
    } catch (const TimeoutError &) {
        return QStringLiteral("Network glitch answering \u2014 tap Accept again.");
    } catch (...) {
    }
    return QStringLiteral("Could not answer call. Tap Accept again.");
}
} // namespace

Call::Call(const Context &context, CallSession facts, QObject *parent)
    : QObject(parent)
    , m_context(context)
    , m_signaling(context.signaling)
    , m_sink(*context.sink)
    , m_facts(std::move(facts))
    , m_media(new CallMedia(m_facts, context.engine, this))
    , m_supervisor(new CallSupervisor(*this, *m_media, this))
    , m_reofferLapse(new QTimer(this))
{
    m_reofferLapse->setSingleShot(true);
    connect(m_reofferLapse, &QTimer::timeout, this, &Call::renegotiationLapsed);
    if (!m_context.clock)
        m_context.clock = [] { return QDateTime::currentDateTimeUtc(); };
    m_media->setWindowHost(context.window);
    setTimings(context.timings);
    m_media->setCameraReopenPause(context.cameraReopenPause);
    m_media->setCameraReopenLimit(context.cameraReopenLimit);
    // Each signal of these is one notification, as the call's own.
    connect(m_media, &CallMedia::changed, this, &Call::notify);
    connect(m_media, &CallMedia::callVideoChanged, this, [this](bool video) { m_facts.video = video; });
    connect(m_media, &CallMedia::shareChanged, this, &Call::sendScreenShareNotice);
    connect(m_supervisor, &CallSupervisor::changed, this, &Call::notify);
    connect(m_supervisor, &CallSupervisor::endCall, this,
            [this](CallEvent cause, CallEndReason reason) { end(cause, true, reason); });
}

Call::~Call()
{
    // Both read the facts: they go before them. The media close the peer
    // and stop the captures.
    delete m_supervisor;
    delete m_media;
}

QString Call::newId()
{
    // QUuid::createUuid is version 4 from the system's secure source.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

Call *Call::placed(const Context &context, const CallTarget &target, QObject *parent)
{
    return new Call(context, CallSession::placed(target, newId()), parent);
}

Call *Call::presented(const Context &context, const CallSignal &offer, QString peerName,
                      std::optional<QString> peerAvatarUrl, QList<IceCandidate> offerIce, QObject *parent)
{
    auto *call =
        new Call(context, CallSession::presented(offer, std::move(peerName), std::move(peerAvatarUrl)), parent);
    // They count against the call's first negotiation.
    call->m_remoteIceCount = int(offerIce.size());
    call->m_pendingRemoteIce = offerIce;
    call->m_offerIce = std::move(offerIce);
    return call;
}

QCoro::Task<void> Call::handle(CallEvent event)
{
    const CallTransition t = callTransition(m_facts.state, event);
    if (!t.taken) {
        qCDebug(lcCall).noquote()
            << QStringLiteral("call event %1 ignored in %2").arg(callEventName(event), callStateName(m_facts.state));
        co_return;
    }
    m_facts.state = t.next;
    // The sink's steps that wait (the notice, the tones) are this task's;
    // nothing of the call is touched after them.
    co_await m_sink.run(*this, event, t.effects);
}

void Call::letGo()
{
    m_inHand = false;
    tearDownMedia();
}

void Call::forget()
{
    m_inHand = false;
    m_supervisor->stop();
    tearDownMedia();
    m_requests.cancelAll();
}

void Call::setTimings(const CallTimings &timings)
{
    m_context.timings = timings;
    m_supervisor->setTimings(timings);
    m_reofferLapse->setInterval(timings.renegotiationLapse);
    m_media->setRemotePaintFallback(timings.remotePaintFallback);
}

void Call::setClock(Clock clock)
{
    m_context.clock = std::move(clock);
}

void Call::notify()
{
    // One queued emission per change, never merged.
    QMetaObject::invokeMethod(this, &Call::changed, Qt::QueuedConnection);
}

QDateTime Call::now() const
{
    return m_context.clock().toUTC();
}

QCoro::Task<void> Call::offerIceRestart()
{
    newNegotiation();
    return sendRestartOffer();
}

std::optional<qint64> Call::selfUserId() const
{
    return m_context.selfUser ? m_context.selfUser() : std::nullopt;
}

void Call::sendScreenShareNotice(bool active)
{
    if (!m_facts.callId || !m_facts.conversationId)
        return;
    auto send = [](CallSignalingService *signaling, RequestOwner owner, bool active, QString callId,
                   qint64 conversationId) -> QCoro::Task<void> {
        try {
            co_await signaling->sendScreenShare(owner, active, callId, conversationId);
        } catch (const std::exception &e) {
            // The other side keeps its earlier view of the share.
            qCInfo(lcCall) << "screen share notice not sent:" << e.what();
        }
    };
    // Not awaited: the notice may land after the local state changed.
    send(m_signaling, m_requests, active, *m_facts.callId, *m_facts.conversationId);
}

QCoro::Task<void> Call::startScreenShare(std::optional<QString> sourceId)
{
    QPointer<Call> self(this);
    return m_media->startScreenShare(std::move(sourceId), [self] { return self && self->alive(); });
}

QCoro::Task<void> Call::stopScreenShare()
{
    QPointer<Call> self(this);
    return m_media->stopScreenShare([self] { return self && self->alive(); });
}

void Call::tearDownMedia()
{
    // Supervision of this peer first, so nothing it starts meets a half-gone
    // call; then the media; then what waited for this peer.
    m_supervisor->peerGone();
    m_media->tearDown();
    m_pendingLocalIce.clear();
    m_pendingRemoteIce.clear();
    m_offerReplyPending = false;
    m_reofferStanding = false;
    m_renegotiationWanted = false;
    m_reofferLapse->stop();
}

QCoro::Task<void> Call::place()
{
    QPointer<Call> self(this);
    std::exception_ptr failure;
    try {
        handle(CallEvent::Place);
        notify();
        // A frame for the call page before the media: at the first call of
        // the process they hold this thread while the engine starts.
        {
            QTimer frame;
            frame.setSingleShot(true);
            frame.start(m_context.timings.firstFrame);
            co_await frame;
        }
        if (!self)
            co_return;
        if (!alive())
            throw WebRtcError(QStringLiteral("the call ended before it started"));
        // Warm the cache; the peer awaits the list itself.
        m_signaling->fetchIceServers(m_requests, false);
        m_media->warmUp([self] { return self && self->alive(); });

        co_await preparePeer(false);
        if (!self)
            co_return;
        if (alive()) {
            // Once per call, here: the peer's preparation frees the audio
            // output first, which would cut a ringback started earlier.
            handle(CallEvent::OfferSent);
            Q_EMIT signalsWanted();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !failure)
        co_return;

    const QString text = failureText(failure);
    qCInfo(lcCall).noquote() << QStringLiteral("Call start failed: ") + text;
    if (!alive()) {
        // Hung up or let go meanwhile: the failure is only the teardown of a
        // call the user already left.
        co_return;
    }
    try {
        co_await hangUp(true, CallEndReason::Failed);
    } catch (...) {
        if (!self)
            co_return;
        m_facts.errorText = text;
        handle(CallEvent::Failed);
        notify();
    }
    if (!self)
        co_return;
    std::rethrow_exception(failure);
}

void Call::present()
{
    // Rings once per presented call, and names it for the background poller.
    handle(CallEvent::Present);
    notify();
    Q_EMIT signalsWanted();
    QPointer<Call> self(this);
    m_media->warmUp([self] { return self && self->alive(); });
}

void Call::backToRinging(const CallSignal &offer, const QString &text)
{
    // Back to incoming with the offer held, still polling under the offer's
    // call id: Decline, the time-out and the caller's end keep working. The
    // offer stays held in memory for another Accept; the cached copy with
    // its SDP is not kept on disk after a failed one.
    Preferences::instance().remove(PrefKeys::pendingIncomingOffer);
    m_facts.errorText = text;
    tearDownMedia();
    m_pendingRemoteIce = m_offerIce;
    handle(CallEvent::AcceptFailed);
    m_facts.heldOffer = offer;
    m_facts.callId = offer.callId;
    Q_EMIT signalsWanted();
    notify();
}

QCoro::Task<void> Call::accept()
{
    if (!m_facts.heldOffer || !m_facts.conversationId || stage() != CallStage::incoming)
        co_return;
    const CallSignal offer = *m_facts.heldOffer;
    const qint64 conversationId = *m_facts.conversationId;
    QPointer<Call> self(this);

    QCoro::Task<void> effects = handle(CallEvent::Accept);
    notify();
    m_facts.callId = offer.callId;

    std::exception_ptr failure;
    try {
        Q_EMIT signalsWanted();
        // The tones give the output up and the notice goes before the media.
        co_await std::move(effects);
        if (!self)
            co_return;
        co_await m_sink.stopVoiceForCall();
        if (!self || !alive())
            co_return;
        m_media->resetSpeaker();
        notify();

        co_await preparePeer(true);
        if (!self || !alive())
            co_return;

        const std::optional<QJsonObject> sdp = offer.sdp();
        if (!sdp) {
            m_facts.errorText = QStringLiteral("Missing offer SDP");
            handle(CallEvent::Failed);
            tearDownMedia();
            notify();
            co_return;
        }

        const QJsonObject remote = SdpNormalize::sanitizeMap(*sdp);
        const SessionDescription remoteDescription{remote.value(QStringLiteral("type")).toString(),
                                                   remote.value(QStringLiteral("sdp")).toString()};
        PeerConnection *peer = m_media->peer();
        bool applied = true;
        try {
            co_await peer->setRemoteDescription(remoteDescription);
        } catch (...) {
            applied = false;
        }
        if (!self || !alive())
            co_return;
        if (!applied) {
            backToRinging(offer, QStringLiteral("Could not accept call (SDP). Try again."));
            co_return;
        }
        m_media->setRemoteDescriptionSet(true);

        co_await flushPendingIce();
        if (!self)
            co_return;
        if (!alive() || m_media->peer() != peer)
            throw WebRtcError(QStringLiteral("the call changed while answering"));
        const OfferOptions options{true, m_facts.video};
        const SessionDescription created = co_await peer->createAnswer(options);
        if (!self)
            co_return;
        // A hang-up meanwhile closed this peer and will delete it.
        if (!alive() || m_media->peer() != peer)
            throw WebRtcError(QStringLiteral("the call changed while answering"));
        const SessionDescription answer = sanitizedSessionDescription(created);
        co_await peer->setLocalDescription(answer);
        if (!self)
            co_return;
        if (!alive())
            throw WebRtcError(QStringLiteral("the call changed while answering"));

        const QString callId = offer.callId;
        const QJsonObject sent = SdpNormalize::sanitizeMap(
            QJsonObject{{QStringLiteral("type"), answer.type}, {QStringLiteral("sdp"), answer.sdp}});
        const bool video = m_facts.video;
        CallSignalingService *signaling = m_signaling;
        const RequestOwner owner(m_requests);
        const CallSignal reply = co_await signaling->sendAnswer(owner, callId, conversationId, sent, video);
        if (!self)
            co_return;
        if (!alive() || stage() != CallStage::connecting) {
            // The call ended while the answer was on its way: a late reply
            // must not bring it back to life.
            co_return;
        }
        applyAnswerClock(reply.createdAt);
        handle(CallEvent::AnswerSent);
        m_facts.errorText.reset();
        m_facts.heldOffer.reset();
        m_offerIce.clear();
        co_await flushLocalIce();
        if (!self)
            co_return;
        if (alive()) {
            m_supervisor->startConnectWatch();
            probe();
            m_media->applyAudioRoute();
            notify();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure && alive()) {
        qCInfo(lcCall).noquote() << QStringLiteral("Answer failed: ") + failureText(failure);
        backToRinging(offer, answerFailureText(failure));
    }
}

QCoro::Task<void> Call::decline()
{
    QPointer<Call> self(this);
    m_leaving = true;
    m_media->dropPrewarmedCapture();
    if (m_facts.callId && m_facts.conversationId) {
        const QString callId = *m_facts.callId;
        const qint64 conversationId = *m_facts.conversationId;
        const QString reason = callEndReasonText(CallEndReason::Declined);
        const RequestOwner owner(m_requests);
        CallSignalingService *signaling = m_signaling;
        try {
            co_await signaling->endCall(owner, callId, conversationId, reason);
        } catch (...) {
        }
        if (!self)
            co_return;
    }
    m_facts.endLabel.reset();
    co_await hangUp(false);
}

QCoro::Task<void> Call::hangUp(bool notifyRemote, CallEndReason reason)
{
    return end(CallEvent::HangUp, notifyRemote, reason);
}

QCoro::Task<void> Call::end(CallEvent cause, bool notifyRemote, CallEndReason reason)
{
    // Ending is the hang-up running: one at a time.
    if (m_facts.state == CallState::Ending)
        co_return;
    QPointer<Call> self(this);
    m_leaving = true;
    QCoro::Task<void> effects = handle(cause);
    if (m_facts.state != CallState::Ending)
        effects = handle(CallEvent::HangUp);
    const std::optional<QString> callId = m_facts.callId;
    const std::optional<qint64> conversationId = m_facts.conversationId;
    try {
        co_await std::move(effects);
    } catch (...) {
    }
    if (!self)
        co_return;

    if (notifyRemote && callId && conversationId) {
        CallSignalingService *signaling = m_signaling;
        const RequestOwner owner(m_requests);
        const QString id = *callId;
        const qint64 conversation = *conversationId;
        const QString sentReason = callEndReasonText(reason);
        try {
            co_await signaling->endCall(owner, id, conversation, sentReason);
        } catch (...) {
        }
        if (!self)
            co_return;
    }

    // An end the other side did not hear of from here is labelled only for
    // the reasons that say why the call did not happen.
    using R = CallEndReason;
    const bool labelledWithoutNotice = reason == R::NoAnswer || reason == R::Timeout || reason == R::Declined
                                       || reason == R::Busy || reason == R::Rejected || reason == R::IceFailed;
    if (!m_facts.endLabel && (notifyRemote || labelledWithoutNotice))
        m_facts.endLabel = callEndLabelFor(reason);

    tearDownMedia();
    m_facts.heldOffer.reset();
    m_offerIce.clear();
    m_facts.connectedAt.reset();
    m_facts.answeredAt.reset();
    handle(CallEvent::HangUpDone);
    notify();
    Q_EMIT ended();
}
