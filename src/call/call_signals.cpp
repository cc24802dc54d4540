// The call's own signals, as the signal pump hands them over, and the
// session description normalisation.
#include "call/call.h"

#include "call/call_media.h"
#include "call/call_supervisor.h"

#include "services/calls/call_signaling_service.h"
#include "utils/logging.h"
#include "utils/sdp_check.h"
#include "utils/sdp_normalize.h"

#include <QJsonValue>
#include <QPointer>
#include <QTimer>

#include <QCoroTimer>

#include <exception>

namespace {
// A far end's offer for the running call, sanitised and checked whole; a
// missing or faulty one gives nothing and logs why, after the given label.
std::optional<SessionDescription> checkedOffer(const CallSignal &signal, const char *ignoredLabel)
{
    const std::optional<QJsonObject> sdp = signal.sdp();
    if (!sdp)
        return std::nullopt;
    const QJsonObject remote = SdpNormalize::sanitizeMap(*sdp);
    SessionDescription description{remote.value(QStringLiteral("type")).toString(),
                                   remote.value(QStringLiteral("sdp")).toString()};
    const std::optional<QString> fault = description.type == QLatin1String("offer")
                                             ? SdpCheck::offerFault(description.sdp)
                                             : std::optional<QString>(QStringLiteral("not an offer"));
    if (fault) {
        qCInfo(lcCall).noquote() << QLatin1String(ignoredLabel) + *fault;
        return std::nullopt;
    }
    return description;
}

// Reads loosely typed JSON as text. A whole number prints without a fraction, so 0 gives "0" and
// 1.5 gives "1.5"; null, missing, array and object values give an empty string.
QString textOf(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble()) {
        const double d = value.toDouble();
        return d == double(qint64(d)) ? QString::number(qint64(d)) : QString::number(d);
    }
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return {};
}

// True for true, the number 1 and the exact string "true". Everything else is false, including 2,
// "1", "True" and a missing field.
bool flagOf(const QJsonValue &value)
{
    if (value.isBool())
        return value.toBool();
    if (value.isDouble())
        return value.toDouble() == 1.0;
    return value.isString() && value.toString() == QLatin1String("true");
}

} // namespace

IceCandidate Call::candidateOf(const QJsonObject &c)
{
    IceCandidate out;
    out.candidate = textOf(c.value(QStringLiteral("candidate")));
    out.sdpMid = textOf(c.value(QStringLiteral("sdpMid")));
    const QJsonValue index = c.value(QStringLiteral("sdpMLineIndex"));
    // A whole number is taken as it is. Otherwise the text form is parsed: " 1 " gives 1, while
    // 1.5 or "x" fails and leaves the index as constructed.
    if (index.isDouble() && index.toDouble() == double(int(index.toDouble()))) {
        out.sdpMLineIndex = int(index.toDouble());
    } else if (!index.isUndefined() && !index.isNull()) {
        bool ok = false;
        const int n = textOf(index).trimmed().toInt(&ok, 10);
        if (ok)
            out.sdpMLineIndex = n;
    }
    return out;
}

SessionDescription Call::sanitizedSessionDescription(const SessionDescription &description)
{
    QJsonObject map{{QStringLiteral("sdp"), description.sdp}};
    if (!description.type.isEmpty())
        map.insert(QStringLiteral("type"), description.type);
    const QJsonObject out = SdpNormalize::sanitizeMap(map);
    return {out.value(QStringLiteral("type")).toString(), out.value(QStringLiteral("sdp")).toString()};
}

// Turns away our own signals, those of a third user, and offers addressed to someone else. An id
// not known yet skips the test that needs it: without peerUserId, a signal from any other user
// passes the second test.
bool Call::fromPeer(const CallSignal &signal) const
{
    const std::optional<qint64> me = selfUserId();
    if (me && signal.fromUserId == *me)
        return false;
    if (m_facts.peerUserId && signal.fromUserId != *m_facts.peerUserId)
        return false;
    if (signal.kind() == CallSignalKind::Offer && me && signal.toUserId != *me)
        return false;
    return true;
}

// callTick() dereferences the conversation id once this returns true, so the id must stay part of
// the condition.
bool Call::signalsLive() const
{
    return m_facts.conversationId && callStageLive(stage());
}

// Matches conversation, then call id, then sender. Before callId is set the held offer's id stands
// in; with neither, the call id is not tested. The pump moves its cursor past a refused signal.
bool Call::takesSignal(const CallSignal &signal) const
{
    if (!m_facts.conversationId || signal.conversationId != *m_facts.conversationId)
        return false;
    std::optional<QString> current = m_facts.callId;
    if (!current && m_facts.heldOffer)
        current = m_facts.heldOffer->callId;
    if (current && signal.callId != *current)
        return false;
    return fromPeer(signal);
}

// An exception leaving here tells the pump that the signal was not applied; a normal return, also
// from a handler that ignored the signal, lets the cursor pass it. The signal is taken by value so
// the coroutine owns it across suspensions.
QCoro::Task<void> Call::applySignal(CallSignal signal)
{
    switch (signal.kind()) {
    case CallSignalKind::Answer: co_await handleAnswer(signal); break;
    case CallSignalKind::Ice: co_await handleIce(signal); break;
    case CallSignalKind::Screen: handleScreen(signal); break;
    case CallSignalKind::End: co_await handleEnd(signal); break;
    case CallSignalKind::Offer: co_await handleRestartOffer(signal); break;
    case CallSignalKind::Ping: // keep-alives
    case CallSignalKind::Other: break;
    }
}

// Splits on m_reofferStanding. A refused answer to our renegotiation is logged and the call goes
// on; a first or restart answer that fails is thrown, so that the pump reads it again.
QCoro::Task<void> Call::handleAnswer(CallSignal signal)
{
    // The caller's answer (a first one, or a restart's), or the answer to a
    // renegotiation of ours in either role.
    const bool renegotiation = m_reofferStanding;
    if (!m_media->peer())
        co_return;
    // A caller whose remote description is set has its answer already, so a repeated delivery
    // stops here.
    if (!renegotiation && (!m_facts.isCaller || m_media->remoteDescriptionSet()))
        co_return;
    QPointer<Call> self(this);
    if (!renegotiation)
        applyAnswerClock(signal.createdAt);
    const std::optional<QJsonObject> sdp = signal.sdp();
    // A renegotiation goes on with an empty description instead; a refusal of that is logged
    // below.
    if (!sdp && !renegotiation)
        throw WebRtcError(QStringLiteral("answer missing SDP"));

    const QJsonObject remote = SdpNormalize::sanitizeMap(sdp.value_or(QJsonObject()));
    const SessionDescription description{remote.value(QStringLiteral("type")).toString(),
                                         remote.value(QStringLiteral("sdp")).toString()};
    // Kept to compare after each suspension: a different peer means the answer belongs to a
    // connection no longer in use.
    PeerConnection *peer = m_media->peer();
    if (renegotiation) {
        // The running session goes on whatever becomes of this answer.
        try {
            co_await peer->setRemoteDescription(description);
        } catch (const std::exception &e) {
            qCInfo(lcCall).noquote() << QStringLiteral("Renegotiation answer refused: ") + QString::fromUtf8(e.what());
        }
        if (!self || !alive() || m_media->peer() != peer)
            co_return;
        endRenegotiation();
        co_await flushPendingIce();
        if (!self || !alive())
            co_return;
        notify();
        // This is reached after a refusal too. A change wanted while the last offer was out is
        // offered now that its round is closed.
        if (m_renegotiationWanted)
            sendRenegotiationOffer();
        co_return;
    }
    try {
        co_await peer->setRemoteDescription(description);
    } catch (...) {
        // Raised to the pump, which reads the answer again: it is applied
        // once the engine takes it, or the connect limit ends the call.
        if (self && alive()) {
            m_facts.errorText = QStringLiteral("Could not connect (bad answer SDP). Try again.");
            notify();
        }
        throw;
    }
    if (!self || !alive() || m_media->peer() != peer)
        co_return;
    // Set before the flush: from now on handleIce() gives candidates to the peer instead of adding
    // them to the queue.
    m_media->setRemoteDescriptionSet(true);
    co_await flushPendingIce();
    if (!self || !alive())
        co_return;

    // A restart's answer leaves a connected call as it is.
    m_media->audioAfterAnswerApplied(handle(CallEvent::AnswerApplied));
    m_facts.errorText.reset();
    m_supervisor->startConnectWatch();
    probe();
    notify();
}

QCoro::Task<void> Call::handleIce(CallSignal signal)
{
    const std::optional<QJsonObject> c = signal.candidate();
    // An empty candidate is dropped before the count, so it uses up none of the limit.
    if (!c || textOf(c->value(QStringLiteral("candidate"))).isEmpty())
        co_return;
    if (!takeRemoteCandidate())
        co_return;
    const IceCandidate candidate = candidateOf(*c);
    // Remembered before the queue decision, so the callee's list also has candidates that still
    // wait for a peer.
    rememberOfferIce(candidate);
    // WebRTC refuses candidates before the remote description is set, so early ones wait in order
    // of arrival.
    if (!m_media->peer() || !m_media->remoteDescriptionSet()) {
        m_pendingRemoteIce.append(candidate);
        co_return;
    }
    QPointer<Call> self(this);
    PeerConnection *peer = m_media->peer();
    // One refused candidate does not count as a failed signal, since others may still connect the
    // call; nothing reaches the pump.
    try {
        co_await peer->addIceCandidate(candidate);
    } catch (...) {
    }
    Q_UNUSED(self);
}

bool Call::takeRemoteCandidate()
{
    // With a limit of N the first N pass. The next one finds the count equal to N, logs and raises
    // it to N + 1, so those after it are refused silently.
    if (m_remoteIceCount >= kMaxRemoteCandidates) {
        if (m_remoteIceCount++ == kMaxRemoteCandidates)
            qCInfo(lcCall) << "More than" << kMaxRemoteCandidates << "remote candidates; the rest are passed over";
        return false;
    }
    ++m_remoteIceCount;
    return true;
}

void Call::rememberOfferIce(const IceCandidate &candidate)
{
    if (!m_facts.isCaller && m_facts.heldOffer)
        m_offerIce.append(candidate);
}

void Call::handleScreen(const CallSignal &signal)
{
    if (m_facts.callId && *m_facts.callId != signal.callId)
        return;
    // Missing fields read as false, so a signal without them reports no share.
    const bool active = flagOf(signal.payload.value(QStringLiteral("active")));
    const bool desktop = flagOf(signal.payload.value(QStringLiteral("desktop")));
    m_media->setRemoteShare(active, desktop);
    // A share turns the call into a video call; its end does not turn it back here.
    if (active)
        m_facts.video = true;
    notify();
}

QCoro::Task<void> Call::handleEnd(CallSignal signal)
{
    // A call that ends or ended (here or there) takes no later end.
    if (!callStateLive(m_facts.state))
        co_return;
    const CallEndReason reason = signal.endReason();
    // Past the incoming stage this reason is ignored, or a call already taken on this device could
    // be ended by it.
    if (reason == CallEndReason::AnsweredElsewhere && stage() != CallStage::incoming)
        co_return;
    m_facts.endLabel = callEndLabelFor(reason);
    m_facts.errorText.reset();
    if (callEndedElsewhere(reason))
        notify();
    co_await end(CallEvent::RemoteEnd, false, reason);
}

QCoro::Task<void> Call::handleRestartOffer(CallSignal signal)
{
    if (!CallOffer::isRestart(signal)) {
        co_await answerRenegotiation(signal);
        co_return;
    }
    // Only the caller's ICE restart of the running call; a new call's offer
    // is the orchestration's to present.
    if (m_facts.isCaller || !m_media->peer() || (m_facts.callId && *m_facts.callId != signal.callId)
        || !CallOffer::isRestart(signal) || stage() != CallStage::connected)
        co_return;
    // Returning, here as for a bad offer, counts as handled: the pump moves past the offer and
    // does not ask for it again.
    if (!m_supervisor->restartAllowed())
        co_return;
    // Read and checked before anything of the running call is touched: a
    // bad offer is dropped and the media go on as they are.
    const std::optional<SessionDescription> offer = checkedOffer(signal, "Restart offer ignored: ");
    if (!offer)
        co_return;
    const SessionDescription &description = *offer;
    newNegotiation();

    QPointer<Call> self(this);
    PeerConnection *peer = m_media->peer();
    // Run after each suspension in the steps below, since the call can end or get another peer
    // meanwhile. self is tested first because alive() reads the object, which may be gone.
    auto check = [&] {
        if (!self || !alive() || m_media->peer() != peer)
            throw WebRtcError(QStringLiteral("the call changed during the restart"));
    };
    try {
        m_supervisor->restartOfferArrived();
        // Our side of the new ICE session, before the caller's offer is applied.
        if (!peer->restartIce())
            qCInfo(lcCall) << "the engine did not restart ICE";
        co_await peer->setRemoteDescription(description);
        check();
        m_media->setRemoteDescriptionSet(true);
        if (m_reofferStanding) {
            // The caller's offer replaced ours: what ours added is offered
            // again once the call is back.
            endRenegotiation();
            m_renegotiationWanted = true;
        }
        co_await flushPendingIce();
        check();
        const OfferOptions options{true, m_facts.video};
        const SessionDescription created = co_await peer->createAnswer(options);
        check();
        const SessionDescription answer = sanitizedSessionDescription(created);
        co_await peer->setLocalDescription(answer);
        check();
        const QString callId = m_facts.callId.value_or(signal.callId);
        const qint64 conversationId = m_facts.conversationId.value_or(signal.conversationId);
        const QJsonObject sent = SdpNormalize::sanitizeMap(
            QJsonObject{{QStringLiteral("type"), answer.type}, {QStringLiteral("sdp"), answer.sdp}});
        const bool video = m_facts.video;
        CallSignalingService *signaling = m_signaling;
        const RequestOwner owner(m_requests);
        co_await signaling->sendAnswer(owner, callId, conversationId, sent, video);
        check();
        // Our candidates follow the answer, so the far end is sent the description they belong to
        // first.
        co_await flushLocalIce();
        check();
        m_supervisor->startConnectWatch();
        probe();
    } catch (const std::exception &e) {
        qCInfo(lcCall).noquote() << QStringLiteral("Restart answer failed: ") + QString::fromUtf8(e.what());
        if (self && alive()) {
            // A failed restart does not end the call here: the error text is dropped and Recovered
            // is raised. Nothing is rethrown, so the pump does not deliver this offer again.
            m_facts.errorText.reset();
            handle(CallEvent::Recovered);
            notify();
        }
    }
}

// Answers an offer without the restart mark on a connected call. Unlike the restart path it
// restarts no ICE and starts no connect watch, and the remote description stays marked as set
// throughout.
QCoro::Task<void> Call::answerRenegotiation(CallSignal signal)
{
    // A new call's offer is the orchestration's; one that meets our own
    // offer is left (the far end then applies ours).
    if (!m_media->peer() || !m_facts.callId || !m_facts.conversationId || *m_facts.callId != signal.callId
        || stage() != CallStage::connected || callStateReconnecting(m_facts.state) || !m_media->remoteDescriptionSet()
        || m_reofferStanding || m_reofferLapse->isActive())
        co_return;
    const std::optional<SessionDescription> offer = checkedOffer(signal, "Offer of the running call ignored: ");
    if (!offer)
        co_return;
    const SessionDescription &description = *offer;
    QPointer<Call> self(this);
    PeerConnection *peer = m_media->peer();
    auto check = [&] {
        if (!self || !alive() || m_media->peer() != peer)
            throw WebRtcError(QStringLiteral("the call changed during the renegotiation"));
    };
    try {
        co_await peer->setRemoteDescription(description);
        check();
        const SessionDescription created = co_await peer->createAnswer(OfferOptions{true, m_facts.video});
        check();
        const SessionDescription answer = sanitizedSessionDescription(created);
        co_await peer->setLocalDescription(answer);
        check();
        const QJsonObject sent = SdpNormalize::sanitizeMap(
            QJsonObject{{QStringLiteral("type"), answer.type}, {QStringLiteral("sdp"), answer.sdp}});
        const RequestOwner owner(m_requests);
        const QString callId = *m_facts.callId;
        const qint64 conversationId = *m_facts.conversationId;
        const bool video = m_facts.video;
        CallSignalingService *signaling = m_signaling;
        co_await signaling->sendAnswer(owner, callId, conversationId, sent, video);
        check();
        co_await flushLocalIce();
    } catch (const std::exception &e) {
        // State and error text stay as they are and nothing is rethrown, so the pump moves past
        // this offer.
        qCInfo(lcCall).noquote() << QStringLiteral("Renegotiation answer failed: ") + QString::fromUtf8(e.what());
    }
}
