// The call's own signal poll: the cursor rules, the handling of each signal
// and the session description normalisation.
#include "call/webrtc_call_controller.h"

#include "services/call_signaling_service.h"
#include "utils/logging.h"
#include "utils/sdp_check.h"
#include "utils/sdp_normalize.h"

#include <QJsonValue>
#include <QPointer>
#include <QTimer>

#include <QCoroTimer>

#include <exception>

namespace {
// Strings pass through unchanged, a whole number loses its decimal part (3.0 gives "3", 2.5 gives
// "2.5") and a boolean becomes "true" or "false". Null, undefined, arrays and objects give a null
// string, which the callers see as empty.
QString textOf(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble()) {
        const double d = value.toDouble();
        // The round trip through qint64 picks the integer form. Printed as a double, 12345678
        // would come out with six significant digits, as 1.23457e+07.
        return d == double(qint64(d)) ? QString::number(qint64(d)) : QString::number(d);
    }
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return {};
}

// True for JSON true, the number 1 and the exact string "true". A missing key, the number 2 and
// the strings "1" or "TRUE" all read as false.
bool flagOf(const QJsonValue &value)
{
    if (value.isBool())
        return value.toBool();
    if (value.isDouble())
        return value.toDouble() == 1.0;
    return value.isString() && value.toString() == QLatin1String("true");
}

IceCandidate candidateOf(const QJsonObject &c)
{
    IceCandidate out;
    out.candidate = textOf(c.value(QStringLiteral("candidate")));
    out.sdpMid = textOf(c.value(QStringLiteral("sdpMid")));
    const QJsonValue index = c.value(QStringLiteral("sdpMLineIndex"));
    // A number counts only when it is whole. 1.5 falls through to the text branch, where toInt
    // refuses "1.5" and the index keeps its default; the string " 1 " is trimmed and gives 1.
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
} // namespace

// Matches on the trimmed, lower-case reason. No value means that the call ends without a label,
// while an unknown or empty reason still gets "Call ended".
std::optional<QString> WebRtcCallController::callEndStatusLabel(const QString &reason)
{
    const QString r = reason.trimmed().toLower();
    // _handleEnd tests for the same three reasons and clears the label itself, so a change to this
    // list belongs there as well.
    if (r == QLatin1String("answered_elsewhere") || r == QLatin1String("declined_elsewhere")
        || r == QLatin1String("call_cancelled"))
        return std::nullopt;
    if (r == QLatin1String("declined") || r == QLatin1String("busy") || r == QLatin1String("rejected"))
        return QStringLiteral("Busy");
    if (r == QLatin1String("no_answer") || r == QLatin1String("timeout") || r == QLatin1String("unanswered"))
        return QStringLiteral("No answer");
    if (r == QLatin1String("ice_failed"))
        return QStringLiteral("Connection lost");
    if (r == QLatin1String("connection_failed") || r == QLatin1String("connect_failed"))
        return QStringLiteral("Could not connect");
    return QStringLiteral("Call ended");
}

QJsonObject WebRtcCallController::sanitizeSdpMap(const QJsonObject &description)
{
    return SdpNormalize::sanitizeMap(description);
}

QString WebRtcCallController::sanitizeSdp(const std::optional<QString> &sdp)
{
    return SdpNormalize::sanitize(sdp);
}

QString WebRtcCallController::preferOpusVoiceSdp(const QString &sdp)
{
    return SdpNormalize::preferOpusVoice(sdp);
}

// Goes through a JSON map so that a local description gets the same normalisation as one that
// arrives in a signal. A key that the result lacks comes back as an empty string.
SessionDescription WebRtcCallController::sanitizedSessionDescription(const SessionDescription &description)
{
    QJsonObject map{{QStringLiteral("sdp"), description.sdp}};
    if (!description.type.isEmpty())
        map.insert(QStringLiteral("type"), description.type);
    const QJsonObject out = sanitizeSdpMap(map);
    return {out.value(QStringLiteral("type")).toString(), out.value(QStringLiteral("sdp")).toString()};
}

// Each test is skipped while the id it needs is unknown. Without an own user id only the peer test
// remains, and without a peer id any other sender passes.
bool WebRtcCallController::_fromPeer(const CallSignal &signal) const
{
    const std::optional<qint64> me = _selfUserId();
    if (me && signal.fromUserId == *me)
        return false;
    if (m_call.peerUserId && signal.fromUserId != *m_call.peerUserId)
        return false;
    // Only an offer is held to its addressee; the other signal types pass whatever toUserId says.
    if (signal.type == QLatin1String("offer") && me && signal.toUserId != *me)
        return false;
    return true;
}

bool WebRtcCallController::signalsLive() const
{
    if (!m_call.conversationId)
        return false;
    return phase() == CallPhase::outgoing || phase() == CallPhase::incoming || phase() == CallPhase::connecting
           || phase() == CallPhase::connected;
}

// Tests the conversation first, then the call id, then the sender. When neither the call nor a
// held offer gives an id, a signal with any call id in this conversation goes on to the sender
// test.
bool WebRtcCallController::takesSignal(const CallSignal &signal) const
{
    if (!m_call.conversationId || signal.conversationId != *m_call.conversationId)
        return false;
    std::optional<QString> current = m_call.callId;
    // Until the call has an id of its own, the held offer's id stands in, so signals of another
    // call in the same conversation are still turned away.
    if (!current && m_call.heldOffer)
        current = m_call.heldOffer->callId;
    if (current && signal.callId != *current)
        return false;
    return _fromPeer(signal);
}

// The signal is taken by value because the coroutine can suspend and must not depend on the
// caller's copy. Handlers are awaited one by one, and what they throw, such as a refused answer,
// reaches whoever awaits this.
QCoro::Task<void> WebRtcCallController::_handleSignal(CallSignal signal)
{
    switch (signal.kind()) {
    case CallSignalKind::Answer: co_await _handleAnswer(signal); break;
    case CallSignalKind::Ice: co_await _handleIce(signal); break;
    case CallSignalKind::Screen: _handleScreen(signal); break;
    case CallSignalKind::End: co_await _handleEnd(signal); break;
    case CallSignalKind::Offer: co_await _handleRestartOffer(signal); break;
    case CallSignalKind::Ping: // keep-alives
    case CallSignalKind::Other: break;
    }
}

QCoro::Task<void> WebRtcCallController::_handleAnswer(CallSignal signal)
{
    // The caller's answer, or the answer to a renegotiation of ours in either role.
    const bool renegotiation = m_renegotiationPending;
    // A set remote description marks the answer as already applied, so a repeated one is dropped
    // here. The flag has to be down before the answer to a renegotiation comes in, or that answer
    // is dropped too.
    if ((!m_call.isCaller && !renegotiation) || !m_media->peer() || m_media->remoteDescriptionSet())
        co_return;
    // The controller can be destroyed or move on to another call during an await. The pointer is
    // tested first each time, since the generation is read through this object.
    QPointer<WebRtcCallController> self(this);
    const quint64 generation = m_generation;
    if (!renegotiation)
        _applyAnswerClock(signal.createdAt);
    const std::optional<QJsonObject> sdp = signal.sdp();
    if (!sdp)
        throw WebRtcError(QStringLiteral("answer missing SDP"));

    const QJsonObject remote = sanitizeSdpMap(*sdp);
    const SessionDescription description{remote.value(QStringLiteral("type")).toString(),
                                         remote.value(QStringLiteral("sdp")).toString()};
    PeerConnection *peer = m_media->peer();
    // C++ allows no co_await inside a catch handler, so the exception is kept and dealt with
    // below, where hangUp can be awaited.
    std::exception_ptr refusal;
    try {
        co_await peer->setRemoteDescription(description);
    } catch (...) {
        // With the controller gone or another generation running, no member may be written: the
        // error text would land on the wrong call or in freed memory.
        if (!self || generation != m_generation)
            throw;
        m_call.errorText = QStringLiteral("Could not connect (bad answer SDP). Try again.");
        _safeNotify();
        refusal = std::current_exception();
    }
    // The increment counts the present refusal: if kAnswerTries were 2, the first would be
    // rethrown and the second would end the call. The remote description flag is still down after
    // a refusal, so the repeated answer gets past the test at the top.
    if (refusal) {
        // The poll brings a refused answer again; an engine that refuses it
        // once more will refuse it for good, and the callee would wait
        // for the connect limit in a call that cannot come up.
        if (++m_refusedAnswers < kAnswerTries)
            std::rethrow_exception(refusal);
        qCInfo(lcCall) << "The answer was refused again; the call ends";
        m_call.endLabel = QStringLiteral("Could not connect");
        co_await hangUp(true, QStringLiteral("connection_failed"));
        co_return;
    }
    if (!self || !_current(generation) || m_media->peer() != peer)
        co_return;
    // Raised before the flush: while the flush is suspended, _handleIce then hands new candidates
    // straight to the peer instead of adding them to a queue that may already have been emptied.
    m_media->setRemoteDescriptionSet(true);
    co_await _flushPendingIce();
    if (!self || !_current(generation))
        co_return;
    // Uses the copy taken before the first await, so the whole answer is handled in one way even
    // if the member changes meanwhile.
    if (renegotiation) {
        // The call's connection is the same one: nothing to watch anew.
        m_renegotiationPending = false;
        _safeNotify();
        co_return;
    }

    m_media->audioAfterAnswerApplied();
    _apply(CallEvent::AnswerApplied); // a restart's answer leaves a connected call as it is
    // Removes the text that an earlier refused try of this answer may have left.
    m_call.errorText.reset();
    m_supervisor->armGiveUp();
    m_supervisor->startConnectWatch();
    _probeConnected();
    _safeNotify();
}

// A usable candidate is first counted against the limit, then remembered with a held offer, and
// last either queued or given to the peer.
QCoro::Task<void> WebRtcCallController::_handleIce(CallSignal signal)
{
    const std::optional<QJsonObject> c = signal.candidate();
    // A candidate with empty text is dropped before the count, so it uses up none of the limit.
    if (!c || textOf(c->value(QStringLiteral("candidate"))).isEmpty())
        co_return;
    if (!_takeRemoteCandidate(m_call.callId.value_or(signal.callId)))
        co_return;
    const IceCandidate candidate = candidateOf(*c);
    _rememberOfferIce(candidate);
    // A WebRTC peer cannot take candidates before its remote description, so early ones wait until
    // _flushPendingIce runs after the description is applied.
    if (!m_media->peer() || !m_media->remoteDescriptionSet()) {
        m_pendingRemoteIce.append(candidate);
        co_return;
    }
    QPointer<WebRtcCallController> self(this);
    PeerConnection *peer = m_media->peer();
    // One refused candidate does not fail the call: the error stops here and later candidates are
    // still tried.
    try {
        co_await peer->addIceCandidate(candidate);
    } catch (...) {
    }
    Q_UNUSED(self);
}

// _handleIce and bufferRemoteIceCandidates share this one count, so the limit covers both ways in.
// A different call id starts the count again at zero.
bool WebRtcCallController::_takeRemoteCandidate(const QString &callId)
{
    if (callId != m_remoteIceCallId) {
        m_remoteIceCallId = callId;
        m_remoteIceCount = 0;
    }
    if (m_remoteIceCount >= kMaxRemoteCandidates) {
        // The first surplus candidate finds the count equal to the limit, logs and moves it one
        // past. Later ones no longer match, so the log line is not repeated for the same call.
        if (m_remoteIceCount++ == kMaxRemoteCandidates)
            qCInfo(lcCall) << "More than" << kMaxRemoteCandidates << "remote candidates; the rest are passed over";
        return false;
    }
    ++m_remoteIceCount;
    return true;
}

void WebRtcCallController::_rememberOfferIce(const IceCandidate &candidate)
{
    // Applies to the callee while an offer is held. This list is separate from the pending queue,
    // so emptying that queue leaves it intact.
    if (!m_call.isCaller && m_call.heldOffer)
        m_offerIce.append(candidate);
}

void WebRtcCallController::_handleScreen(const CallSignal &signal)
{
    if (m_call.callId && *m_call.callId != signal.callId)
        return;
    const bool active = flagOf(signal.payload.value(QStringLiteral("active")));
    const bool desktop = flagOf(signal.payload.value(QStringLiteral("desktop")));
    m_media->setRemoteShare(active, desktop);
    // Sharing turns the call into a video call, but the end of sharing does not turn it back.
    if (active)
        m_call.video = true;
    _safeNotify();
}

QCoro::Task<void> WebRtcCallController::_handleEnd(CallSignal signal)
{
    // A call that ends or ended (here or there) takes no later end.
    if (!callStateLive(m_call.state))
        co_return;
    const QJsonValue raw = signal.payload.value(QStringLiteral("reason"));
    // A missing or null reason becomes "ended", which has no case of its own and so gets the
    // general label.
    const QString reason = (raw.isUndefined() || raw.isNull()) ? QStringLiteral("ended") : textOf(raw);
    const QString key = reason.trimmed().toLower();
    // Past the ringing phase this device may be the one that answered, and the notice must not
    // close its own call.
    if (key == QLatin1String("answered_elsewhere") && phase() != CallPhase::incoming)
        co_return;
    if (key == QLatin1String("answered_elsewhere") || key == QLatin1String("declined_elsewhere")
        || key == QLatin1String("call_cancelled")) {
        m_call.endLabel.reset();
        m_call.errorText.reset();
        _safeNotify();
    } else {
        m_call.endLabel = callEndStatusLabel(reason);
        m_call.errorText.reset();
    }
    // Passes on the reason as received, not the trimmed lower-case key used for the comparisons.
    co_await _end(CallEvent::RemoteEnd, false, reason);
}

// Returns the highest id among the matching candidates, or 0 when there are none. Signals of other
// calls, own echoes and signals without a candidate do not raise it.
qint64 WebRtcCallController::bufferRemoteIceCandidates(const QList<CallSignal> &signals, const QString &callId)
{
    qint64 highest = 0;
    for (const CallSignal &signal : signals) {
        if (signal.type != QLatin1String("ice") || signal.callId != callId)
            continue;
        // Called before or after the offer is presented: the peer is the
        // offer's sender when it is held, and never this user.
        const std::optional<qint64> me = _selfUserId();
        if (me && signal.fromUserId == *me)
            continue;
        if (m_call.heldOffer && m_call.heldOffer->callId == callId && signal.fromUserId != m_call.heldOffer->fromUserId)
            continue;
        const std::optional<QJsonObject> c = signal.candidate();
        if (!c)
            continue;
        // Taken before the limit is applied, so surplus candidates count as seen: with ids 7, 9
        // and 12, where 12 is over the limit, the result is 12.
        highest = std::max(highest, signal.id);
        if (!_takeRemoteCandidate(callId))
            continue;
        const IceCandidate candidate = candidateOf(*c);
        m_pendingRemoteIce.append(candidate);
        if (m_call.heldOffer && m_call.heldOffer->callId == callId)
            m_offerIce.append(candidate);
    }
    return highest;
}

QCoro::Task<void> WebRtcCallController::_handleRestartOffer(CallSignal signal)
{
    // An offer without the restart mark may still renegotiate the running call, and
    // answerRenegotiation decides that with its own conditions.
    if (!CallOffer::isRestart(signal)) {
        co_await answerRenegotiation(signal);
        co_return;
    }
    // Only the caller's ICE restart of the running call; a new call's offer
    // is the orchestration's to present.
    if (m_call.isCaller || !m_media->peer() || (m_call.callId && *m_call.callId != signal.callId)
        || !CallOffer::isRestart(signal) || phase() != CallPhase::connected)
        co_return;
    if (!m_supervisor->restartAllowed())
        co_return;
    const std::optional<QJsonObject> sdp = signal.sdp();
    if (!sdp)
        co_return;
    // Read and checked before anything of the running call is touched: a
    // bad offer is dropped and the media go on as they are.
    const QJsonObject remote = sanitizeSdpMap(*sdp);
    const SessionDescription description{remote.value(QStringLiteral("type")).toString(),
                                         remote.value(QStringLiteral("sdp")).toString()};
    // The type is tested first, so offerFault sees only the text of an actual offer. No value
    // means that nothing speaks against applying it.
    const std::optional<QString> fault = description.type == QLatin1String("offer")
                                             ? SdpCheck::offerFault(description.sdp)
                                             : std::optional<QString>(QStringLiteral("not an offer"));
    if (fault) {
        qCInfo(lcCall).noquote() << QStringLiteral("Restart offer ignored: ") + *fault;
        co_return;
    }
    // Runs before the generation is read below, so the later checks compare with the value that
    // holds once this negotiation has begun.
    _newNegotiation();

    QPointer<WebRtcCallController> self(this);
    const quint64 generation = m_generation;
    PeerConnection *peer = m_media->peer();
    // Has to follow every await in this sequence, because each one may resume after the call or
    // its peer was replaced. Throwing leaves the sequence from any step.
    auto check = [&] {
        if (!self || !_current(generation) || m_media->peer() != peer)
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
        co_await _flushPendingIce();
        check();
        const OfferOptions options{true, m_call.video};
        const SessionDescription created = co_await peer->createAnswer(options);
        check();
        // The local side applies the normalised text, and the map sent to the caller is built from
        // that same answer, so both ends work from one description.
        const SessionDescription answer = sanitizedSessionDescription(created);
        co_await peer->setLocalDescription(answer);
        check();
        const QString callId = m_call.callId.value_or(signal.callId);
        const qint64 conversationId = m_call.conversationId.value_or(signal.conversationId);
        const QJsonObject sent =
            sanitizeSdpMap(QJsonObject{{QStringLiteral("type"), answer.type}, {QStringLiteral("sdp"), answer.sdp}});
        const bool video = m_call.video;
        CallSignalingService *signaling = m_signaling;
        co_await signaling->sendAnswer(callId, conversationId, sent, video);
        check();
        // Follows the answer, since the far end needs the description before it can use candidates
        // that belong to it.
        co_await _flushLocalIce();
        check();
        m_supervisor->startConnectWatch();
        _probeConnected();
    } catch (const std::exception &e) {
        qCInfo(lcCall).noquote() << QStringLiteral("Restart answer failed: ") + QString::fromUtf8(e.what());
        // Only the call that was being restarted is touched. The failure is not shown as an error,
        // and nothing here ends the call.
        if (self && _current(generation)) {
            m_call.errorText.reset();
            m_supervisor->recovered();
            _safeNotify();
        }
    }
}

// Unlike a restart, this serves either role, leaves ICE and the remote description flag as they
// are and starts no connect watch.
QCoro::Task<void> WebRtcCallController::answerRenegotiation(CallSignal signal)
{
    // A new call's offer is the orchestration's; one that meets our own
    // offer is left (the far end then applies ours).
    if (!m_media->peer() || !m_call.callId || !m_call.conversationId || *m_call.callId != signal.callId
        || phase() != CallPhase::connected || reconnecting() || !m_media->remoteDescriptionSet()
        || m_renegotiationPending)
        co_return;
    const std::optional<QJsonObject> sdp = signal.sdp();
    if (!sdp)
        co_return;
    const QJsonObject remote = sanitizeSdpMap(*sdp);
    const SessionDescription description{remote.value(QStringLiteral("type")).toString(),
                                         remote.value(QStringLiteral("sdp")).toString()};
    const std::optional<QString> fault = description.type == QLatin1String("offer")
                                             ? SdpCheck::offerFault(description.sdp)
                                             : std::optional<QString>(QStringLiteral("not an offer"));
    // Nothing has been applied to the peer yet, so leaving here keeps the running media on the old
    // descriptions.
    if (fault) {
        qCInfo(lcCall).noquote() << QStringLiteral("Offer of the running call ignored: ") + *fault;
        co_return;
    }
    QPointer<WebRtcCallController> self(this);
    const quint64 generation = m_generation;
    PeerConnection *peer = m_media->peer();
    auto check = [&] {
        if (!self || !_current(generation) || m_media->peer() != peer)
            throw WebRtcError(QStringLiteral("the call changed during the renegotiation"));
    };
    try {
        co_await peer->setRemoteDescription(description);
        check();
        const SessionDescription created = co_await peer->createAnswer(OfferOptions{true, m_call.video});
        check();
        const SessionDescription answer = sanitizedSessionDescription(created);
        co_await peer->setLocalDescription(answer);
        check();
        const QJsonObject sent =
            sanitizeSdpMap(QJsonObject{{QStringLiteral("type"), answer.type}, {QStringLiteral("sdp"), answer.sdp}});
        // Reads the ids without a fallback: both were tested at the top, and check has just
        // confirmed the same generation.
        co_await m_signaling->sendAnswer(*m_call.callId, *m_call.conversationId, sent, m_call.video);
        check();
        co_await _flushLocalIce();
    } catch (const std::exception &e) {
        // A failure is only logged; the phase, the error text and the supervisor are not touched
        // here.
        qCInfo(lcCall).noquote() << QStringLiteral("Renegotiation answer failed: ") + QString::fromUtf8(e.what());
    }
}
