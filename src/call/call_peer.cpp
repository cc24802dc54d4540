// Peer preparation, connection marking, the call clock and the two
// candidate queues.
#include "call/call.h"

#include "call/call_effects.h"
#include "call/call_media.h"
#include "call/call_supervisor.h"
#include "utils/sdp_normalize.h"

#include "services/calls/call_signaling_service.h"
#include "platform/errors.h"
#include "utils/logging.h"

#include <QPointer>
#include <QCoroTimer>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <vector>

namespace {
// The call was ended, reset or replaced while its peer was being built.
class CallGone : public std::runtime_error {
public:
    // A type of its own, so that preparePeer can pass it on at once while it drops or holds back
    // other failures: an ended call is not a failed offer or a missing microphone.
    CallGone() : std::runtime_error("the call ended while it was being set up") {}
};
} // namespace

// Creates an offer, applies it to the peer and returns it as the JSON to send. Both waits can
// outlast the call, so `self` is tested before `alive()` touches a member, and a call that is gone
// ends in CallGone. The caller still has to send the result.
QCoro::Task<QJsonObject> Call::setLocalOffer(PeerConnection *peer, OfferOptions options)
{
    QPointer<Call> self(this);
    const SessionDescription created = co_await peer->createOffer(options);
    if (!self || !alive())
        throw CallGone();
    // Cleaned before it is applied, so the local description and the one sent come from the same
    // cleaned text.
    const SessionDescription offer = sanitizedSessionDescription(created);
    co_await peer->setLocalDescription(offer);
    if (!self || !alive())
        throw CallGone();
    const QJsonObject sdp = SdpNormalize::sanitizeMap(
        QJsonObject{{QStringLiteral("type"), offer.type}, {QStringLiteral("sdp"), offer.sdp}});
    co_return sdp;
}

// Builds the peer for either side: tones off, audio set up, ICE servers and capture fetched side
// by side, peer and handlers made, tracks attached. The caller also sends its offer and waits for
// the reply. The side that was called stops after its tracks are attached. Failures leave as
// exceptions: CallGone when the call went away, otherwise the capture's or the request's own
// error.
QCoro::Task<void> Call::preparePeer(bool ringtoneAlreadyReleased)
{
    QPointer<Call> self(this);
    const bool caller = m_facts.isCaller;
    // Has to follow each wait before a member is used again, since this object may have been
    // destroyed meanwhile. The order inside matters too: `self` first, then `alive()`.
    auto check = [&] {
        if (!self || !alive())
            throw CallGone();
    };

    // A peer or stream left from an earlier preparation goes first, so that this one starts with
    // none.
    if (m_media->peer() || m_media->hasLocalStream())
        tearDownMedia();
    if (!ringtoneAlreadyReleased) {
        co_await m_sink.releaseTones(*this);
        check();
        co_await m_sink.stopVoiceForCall();
        check();
    }
    co_await m_media->configureCallAudio();
    check();

    WebRtcEngine *eng = m_media->engine();
    if (!eng)
        throw WebRtcError(QStringLiteral("Calls are not available on this system."));

    // Both run while the peer is built; the voice caller's offer goes out
    // before the microphone is open.
    const bool video = m_facts.video;
    // A QCoro task starts running when it is called, not when it is awaited. The capture is
    // therefore already opening while the servers are awaited, and the two waits overlap instead
    // of adding up.
    QCoro::Task<CallSignalingService::IceServers> iceTask = m_signaling->fetchIceServers(m_requests, false);
    QCoro::Task<LocalMediaStream> mediaTask = m_media->acquireLocalMedia(video);

    const CallSignalingService::IceServers servers = co_await std::move(iceTask);
    check();
    PeerConfig config;
    for (const QJsonObject &server : servers)
        config.iceServers.append(IceServer::fromJson(server));
    PeerConnection *peer = m_media->createPeer(config);
    // Connected before a local description is set, because setting one starts the gathering, and a
    // candidate reported without a handler would be lost.
    installPeerHandlers(peer);
    m_supervisor->startConnectWatch();

    // A video call's video transceiver, receive-capable before its camera
    // opens; a voice call has none and renegotiates for a share.
    if (video)
        peer->addTransceiver(MediaKind::Video, TransceiverDirection::SendRecv);

    // Empty means that no offer has gone out yet; the caller's part at the end then sends the full
    // one.
    std::optional<QCoro::Task<CallOfferResult>> offerTask;
    int earlyAudio = -1;
    if (caller && !video) {
        try {
            // The id is kept so that attachLocalTracks can put the microphone on this transceiver,
            // which the offer already describes. That way the track needs no second offer.
            earlyAudio = peer->addTransceiver(MediaKind::Audio, TransceiverDirection::SendRecv);
            const OfferOptions options{true, false};
            const QJsonObject sdp = co_await setLocalOffer(peer, options);
            check();
            const std::optional<QString> callId = m_facts.callId;
            // From here flushLocalIce holds the candidates back: the reply may name the call
            // differently from the id just sent, and candidates go out under the call's id.
            m_offerReplyPending = true;
            qCDebug(lcCall) << "offer sent (early)";
            offerTask = m_signaling->sendOffer(m_requests, callId, *m_facts.conversationId, sdp, false);
        } catch (const CallGone &) {
            // Without this the handler below would take the end of the call for a dropped offer
            // and go on building.
            throw;
        } catch (const std::exception &e) {
            // No early offer then; the full offer follows the tracks.
            qCInfo(lcCall).noquote() << QStringLiteral("Early offer dropped: ") + QString::fromUtf8(e.what());
            earlyAudio = -1;
        }
    }

    // Takes the offer's reply and the service's name for the call; a
    // reply without one keeps the id that was sent.
    auto takeOfferReply = [this](const CallOfferResult &reply) {
        // Cleared before the flushLocalIce that follows, which returns at once while this is set.
        m_offerReplyPending = false;
        if (!reply.callId.isEmpty())
            m_facts.callId = reply.callId;
    };

    // Held here and rethrown later, because C++ allows no co_await inside a catch block and the
    // failure path has to wait for the offer's reply.
    std::exception_ptr mediaFailure;
    try {
        LocalMediaStream stream = co_await std::move(mediaTask);
        check();
        // A stream without a microphone track counts as a failed capture. It is stopped first, so
        // that a camera opened with it does not stay on.
        if (!stream.audioTrack()) {
            stream.stop();
            throw CallCaptureError(QString::fromUtf8(CallMedia::kMicrophoneMissing));
        }
        m_media->takeLocalStream(stream, [self] { return self && self->alive(); });
    } catch (const CallGone &) {
        throw;
    } catch (...) {
        mediaFailure = std::current_exception();
    }
    if (mediaFailure) {
        // The offer already went out: wait for its reply so the call is
        // ended under the service's id instead of leaving the callee ringing.
        if (offerTask) {
            try {
                const CallOfferResult reply = co_await std::move(*offerTask);
                // Only a call still in hand takes the id; the reply's own failure is swallowed, so
                // that the capture error is the one reported.
                if (self && alive())
                    takeOfferReply(reply);
            } catch (...) {
            }
            // A newer call may be waiting for its own offer's reply.
            if (self)
                m_offerReplyPending = false;
        }
        std::rethrow_exception(mediaFailure);
    }

    m_media->attachLocalTracks(earlyAudio);
    // A second time, now that the microphone is open and its track is on the peer; the first run
    // came before either existed.
    co_await m_media->configureCallAudio();
    check();

    if (caller) {
        if (!offerTask) {
            const OfferOptions options{true, video};
            const QJsonObject sdp = co_await setLocalOffer(peer, options);
            check();
            const std::optional<QString> callId = m_facts.callId;
            m_offerReplyPending = true;
            qCDebug(lcCall) << "offer sent";
            offerTask = m_signaling->sendOffer(m_requests, callId, *m_facts.conversationId, sdp, video);
        }
        CallOfferResult reply;
        try {
            // A refused or failed offer surfaces here. The flag is cleared first, or the candidate
            // queue would stay blocked.
            reply = co_await std::move(*offerTask);
        } catch (...) {
            if (self)
                m_offerReplyPending = false;
            throw;
        }
        check();
        takeOfferReply(reply);
        co_await flushLocalIce();
        check();
        // Catches a connection that came up during the waits above; markConnected can cope with
        // being told twice.
        probe();
        notify();
    }
}

void Call::installPeerHandlers(PeerConnection *peer)
{
    // Events of a peer the media let go, or of a call whose hang-up runs, are dropped.
    QPointer<PeerConnection> own(peer);
    // Compares with the peer in hand, not just for null: a replaced peer may still deliver events,
    // and these must not mark the new one connected or dropped.
    auto live = [this, own] { return own && own == m_media->peer() && alive(); };
    connect(peer, &PeerConnection::connectionStateChanged, this, [this, live](PeerConnectionState state) {
        if (!live())
            return;
        if (state == PeerConnectionState::Connected)
            markConnected();
        else if (state == PeerConnectionState::Disconnected)
            m_supervisor->connectionDropped(false);
        else if (state == PeerConnectionState::Failed)
            m_supervisor->connectionDropped(true);
    });
    // The same connection is reported by both signals, so markConnected and connectionDropped can
    // be called twice for one change.
    connect(peer, &PeerConnection::iceConnectionStateChanged, this, [this, live](IceConnectionState state) {
        if (!live())
            return;
        if (state == IceConnectionState::Connected || state == IceConnectionState::Completed)
            markConnected();
        else if (state == IceConnectionState::Disconnected)
            m_supervisor->connectionDropped(false);
        else if (state == IceConnectionState::Failed)
            m_supervisor->connectionDropped(true);
    });
    // Tests the peer but not `alive()`, since queuing does no harm and the flush loop tests that
    // itself. An empty candidate marks the end of gathering and is not sent.
    connect(peer, &PeerConnection::localCandidate, this, [this, own](const IceCandidate &candidate) {
        if (!own || own != m_media->peer() || candidate.candidate.isEmpty())
            return;
        QJsonObject entry{{QStringLiteral("candidate"), candidate.candidate},
                          {QStringLiteral("sdpMid"), candidate.sdpMid}};
        if (candidate.sdpMLineIndex)
            entry.insert(QStringLiteral("sdpMLineIndex"), *candidate.sdpMLineIndex);
        m_pendingLocalIce.append(entry);
        flushLocalIce();
    });
    // Adding the first tracks can raise this too. sendRenegotiationOffer then sends nothing, as
    // the call is not yet connected.
    connect(peer, &PeerConnection::negotiationNeeded, this, [this, live] {
        if (live())
            sendRenegotiationOffer();
    });
    connect(peer, &PeerConnection::remoteTrackAdded, this, [this, live](RemoteTrack *track) {
        if (!live() || !track)
            return;
        m_media->remoteTrackAdded(track);
        probe();
    });
}

// Reads the connection state instead of waiting for an event, for changes that came while no one
// could act on them. Once connected, it just makes sure that the connect watch is stopped.
void Call::probe()
{
    if (!m_media->peer() || !alive())
        return;
    if (stage() == CallStage::connected) {
        m_supervisor->stopConnectWatch();
        return;
    }
    if (m_media->connectionUp())
        markConnected();
}

void Call::markConnected()
{
    if (!alive())
        return;
    // Both are read before handle() runs, as that changes the state they are taken from.
    const bool wasReconnecting = callStateReconnecting(m_facts.state);
    const bool wasConnected = stage() == CallStage::connected;
    // The clock starts, the pings start and the tones give the output up
    // (the sink); the limits stop and the reconnect window closes.
    QCoro::Task<void> effects = handle(CallEvent::ConnectionUp);
    m_supervisor->connected(wasReconnecting, wasConnected);
    m_media->audioAfterConnected(std::move(effects));
    // An offer put off while the call was connecting or reconnecting goes out now. It has to come
    // after handle(), because sendRenegotiationOffer tests the stage again.
    if (m_renegotiationWanted)
        sendRenegotiationOffer();
    if (m_facts.callId)
        Q_EMIT signalsWanted(); // at the connected pace
    // A repeated report, such as ICE completed after connected, changes nothing to show and stays
    // quiet; a first connection or a recovered one is announced.
    if (!wasConnected || wasReconnecting)
        notify();
}

// Sends an offer with an ICE restart over the existing peer. Unlike sendRenegotiationOffer, it
// reports each failure by throwing, so the caller can tell that the restart did not go out.
QCoro::Task<void> Call::sendRestartOffer()
{
    QPointer<Call> self(this);
    PeerConnection *peer = m_media->peer();
    if (!peer || !m_facts.conversationId)
        throw WebRtcError(QStringLiteral("the call has no peer to restart"));
    OfferOptions options{true, m_facts.video};
    options.iceRestart = true;
    // The restart offer carries every transceiver, an added one too.
    endRenegotiation();
    m_renegotiationWanted = false;
    const QJsonObject sdp = co_await setLocalOffer(peer, options);
    if (!self || !alive() || m_media->peer() != peer)
        throw WebRtcError(QStringLiteral("the call changed during the restart"));
    // The answer to this offer is applied like a first answer.
    m_media->setRemoteDescriptionSet(false);
    // Copied into the coroutine's own frame, so the request does not depend on this object while
    // it is suspended.
    const std::optional<QString> callId = m_facts.callId;
    const qint64 conversationId = *m_facts.conversationId;
    const bool video = m_facts.video;
    CallSignalingService *signaling = m_signaling;
    const RequestOwner owner(m_requests);
    co_await signaling->sendOffer(owner, callId, conversationId, sdp, video, true);
    if (!self || !alive())
        throw WebRtcError(QStringLiteral("the call ended during the restart"));
    co_await flushLocalIce();
    if (!self || !alive())
        throw WebRtcError(QStringLiteral("the call ended during the restart"));
}

QCoro::Task<void> Call::sendRenegotiationOffer()
{
    PeerConnection *peer = m_media->peer();
    if (!peer || !m_facts.conversationId || !m_facts.callId)
        co_return;
    // One offer at a time, and only on a settled session. Otherwise the wish is noted, and
    // markConnected picks it up at the next connection.
    if (stage() != CallStage::connected || callStateReconnecting(m_facts.state) || !m_media->remoteDescriptionSet()
        || m_reofferLapse->isActive()) {
        m_renegotiationWanted = true;
        co_return;
    }
    m_renegotiationWanted = false;
    // The running timer is also the lock against a second offer, so it starts before the first
    // wait.
    m_reofferLapse->start();
    QPointer<Call> self(this);
    try {
        const QJsonObject sdp = co_await setLocalOffer(peer, OfferOptions{true, true});
        if (!self || !alive() || m_media->peer() != peer)
            co_return;
        // Its answer is taken while it stands; the session's remote
        // description stays applied until then.
        m_reofferStanding = true;
        qCDebug(lcCall) << "offer sent (renegotiation)";
        const RequestOwner owner(m_requests);
        const std::optional<QString> callId = m_facts.callId;
        const qint64 conversationId = *m_facts.conversationId;
        CallSignalingService *signaling = m_signaling;
        co_await signaling->sendOffer(owner, callId, conversationId, sdp, true, false);
        if (!self || !alive())
            co_return;
        co_await flushLocalIce();
    } catch (const std::exception &e) {
        qCInfo(lcCall).noquote() << QStringLiteral("Renegotiation failed: ") + QString::fromUtf8(e.what());
        // An offer that failed before it stood frees the timer for another try. If sending failed,
        // it still counts as standing and the timer runs on to renegotiationLapsed.
        if (self && alive() && !m_reofferStanding)
            m_reofferLapse->stop();
    }
}

void Call::renegotiationLapsed()
{
    if (!m_reofferStanding || !alive())
        return;
    // Still taken if it comes later; a restart replaces it.
    qCInfo(lcCall) << "the renegotiation offer was not answered: the share goes on here only";
    if (m_media->screenSharing() && !m_shareUnseenTold) {
        m_shareUnseenTold = true;
        m_shareUnseenNotice = true;
        notify();
    }
}

void Call::endRenegotiation()
{
    m_reofferStanding = false;
    m_reofferLapse->stop();
}

// The clock only moves back. Connected at 10:00:05 with an answer at 10:00:03, it starts from
// 10:00:03; with an answer at 10:00:07 it stays at 10:00:05. A missing or invalid time changes
// nothing.
void Call::applyAnswerClock(std::optional<QDateTime> at)
{
    if (!at || !at->isValid())
        return;
    m_facts.answeredAt = at->toUTC();
    if (!m_facts.connectedAt || *m_facts.connectedAt > *m_facts.answeredAt)
        m_facts.connectedAt = m_facts.answeredAt;
}

// ---- local candidates ------------------------------------------------------

namespace {
// Lower goes first. A queue of host A, relay B, srflx C, host D is sent as B, C, A, D; equal ranks
// keep their order through the stable sort.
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
    // Rethrown to get at its type. 400 or 404 is final; 408 (timeout), 429 (too many requests),
    // 503 and errors without a status are worth another try.
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException &e) {
        return e.statusCode() >= 400 && e.statusCode() < 500 && e.statusCode() != 408 && e.statusCode() != 429;
    } catch (...) {
    }
    return false;
}
} // namespace

// True means that nothing is left to do: sent, refused for good, or the call is gone. False means
// that the tries ran out and the candidate belongs back in the queue.
QCoro::Task<bool> Call::sendLocalIce(QJsonObject candidate)
{
    QPointer<Call> self(this);
    for (int attempt = 1; attempt <= kLocalIceTries; ++attempt) {
        if (!self || !alive())
            co_return true; // the call is gone: nothing to retry
        std::exception_ptr failure;
        if (m_facts.callId && m_facts.conversationId) {
            const QString callId = *m_facts.callId;
            const qint64 conversationId = *m_facts.conversationId;
            CallSignalingService *signaling = m_signaling;
            const RequestOwner owner(m_requests);
            try {
                co_await signaling->sendIce(owner, callId, candidate, conversationId);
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
        // Grows with the attempt: one pause, then two, then three. It also follows the last try,
        // which keeps flushLocalIce, restarting at once after a failure, from hammering the
        // service.
        pause.start(m_context.timings.iceSendRetryPause * attempt);
        co_await pause;
        if (!self)
            co_return true;
    }
    co_return false;
}

QCoro::Task<void> Call::flushLocalIce()
{
    // One flush at a time. A candidate that arrives during a flush is just appended, and the
    // running loop picks it up.
    if (m_flushingLocalIce || m_offerReplyPending || !m_facts.callId || !m_facts.conversationId
        || m_pendingLocalIce.isEmpty())
        co_return;
    QPointer<Call> self(this);
    m_flushingLocalIce = true;
    std::stable_sort(m_pendingLocalIce.begin(), m_pendingLocalIce.end(),
                     [](const QJsonObject &x, const QJsonObject &y) { return candidateRank(x) < candidateRank(y); });
    while (!m_pendingLocalIce.isEmpty() && m_facts.callId && m_facts.conversationId && alive()) {
        const qsizetype n = std::min<qsizetype>(kLocalIceBatch, m_pendingLocalIce.size());
        const QList<QJsonObject> batch = m_pendingLocalIce.mid(0, n);
        // Taken out before the waits, since new candidates may be appended during them; what fails
        // has to be put back by hand.
        m_pendingLocalIce.remove(0, n);
        // Started together: each task runs until its first wait.
        std::vector<QCoro::Task<bool>> tries;
        for (const QJsonObject &candidate : batch)
            tries.push_back(sendLocalIce(candidate));
        QList<QJsonObject> failed;
        // Every task is awaited, even after a failure, and the loop uses locals only, so it may
        // finish before `self` is tested. Index i pairs a result with its candidate in the batch.
        for (size_t i = 0; i < tries.size(); ++i) {
            const bool sent = co_await std::move(tries[i]);
            if (!sent)
                failed.append(batch[i]);
        }
        if (!self)
            co_return;
        if (!failed.isEmpty()) {
            // After the rest of the queue: a candidate is never lost to a
            // service that fails for a while.
            if (alive())
                m_pendingLocalIce.append(failed);
            break;
        }
    }
    // Cleared before the restart below, which would otherwise return at its own guard. The restart
    // sorts again, so a failed relay candidate moves ahead of waiting host ones.
    m_flushingLocalIce = false;
    // Failed candidates go again at once, for as long as the call holds its
    // ids and goes on.
    if (!m_pendingLocalIce.isEmpty() && m_facts.callId && alive())
        flushLocalIce();
}

// Hands the queued remote candidates to the peer, in the order they came.
QCoro::Task<void> Call::flushPendingIce()
{
    if (!m_media->peer())
        co_return;
    QPointer<Call> self(this);
    PeerConnection *peer = m_media->peer();
    const QList<IceCandidate> pending = m_pendingRemoteIce;
    // Emptied before the first wait, so that a candidate queued meanwhile is neither wiped nor
    // added twice.
    m_pendingRemoteIce.clear();
    for (const IceCandidate &candidate : pending) {
        try {
            co_await peer->addIceCandidate(candidate);
        } catch (...) {
        }
        // A failed candidate is skipped and the next one tried, but once the peer is replaced the
        // rest is dropped, as it was meant for the old one.
        if (!self || m_media->peer() != peer)
            co_return;
    }
}
