// Peer preparation, connection marking and the call clock.
#include "call/webrtc_call_controller.h"

#include "call/call_effects.h"

#include "services/call_signaling_service.h"
#include "services/voice_playback_controller.h"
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
    // A type of its own lets _preparePeer tell an ended call from a failure it can work around.
    CallGone() : std::runtime_error("the call ended while it was being set up") {}
};
} // namespace

// Creates an offer, makes it the peer's local description and returns it as the map to be sent. It
// sends nothing itself, so the early and the full offer can share it.
QCoro::Task<QJsonObject> WebRtcCallController::_setLocalOffer(PeerConnection *peer, OfferOptions options,
                                                               quint64 generation)
{
    QPointer<WebRtcCallController> self(this);
    const SessionDescription created = co_await peer->createOffer(options);
    // The peer is a raw pointer, and a teardown during the await closes it and schedules its
    // deletion. It may be used again only once this check has passed.
    if (!self || !_current(generation))
        throw CallGone();
    const SessionDescription offer = sanitizedSessionDescription(created);
    co_await peer->setLocalDescription(offer);
    if (!self || !_current(generation))
        throw CallGone();
    const QJsonObject sdp =
        sanitizeSdpMap(QJsonObject{{QStringLiteral("type"), offer.type}, {QStringLiteral("sdp"), offer.sdp}});
    co_return sdp;
}

// Builds the peer, opens the local media and, for the caller, sends the offer and takes its reply.
// For the callee it ends with the tracks attached. A CallGone means the call was ended or replaced
// during an await; other exceptions mean the setup itself failed.
QCoro::Task<void> WebRtcCallController::_preparePeer(bool caller, bool ringtoneAlreadyReleased)
{
    QPointer<WebRtcCallController> self(this);
    const quint64 generation = m_generation;
    auto check = [&] {
        // The pointer is tested first because _current reads members. The check belongs after
        // every await here, before any member is used.
        if (!self || !_current(generation))
            throw CallGone();
    };

    // Leftovers of an earlier peer go first. The teardown also disposes of a prewarmed stream, so
    // in that case the devices are opened again.
    if (m_peer || m_localStream)
        _tearDownMedia();
    if (!ringtoneAlreadyReleased) {
        co_await CallEffectRunner::releaseTonesForMedia();
        check();
        co_await VoicePlaybackController::instance().stopForCall();
        check();
    }
    co_await _configureNativeCallAudio();
    check();

    WebRtcEngine *eng = engine();
    if (!eng)
        throw WebRtcError(QStringLiteral("Calls are not available on this system."));

    // Both run while the peer is built; the voice caller's offer goes out
    // before the microphone is open.
    const bool video = m_call.video;
    QCoro::Task<CallSignalingService::IceServers> iceTask = m_signaling->fetchIceServers(false);
    // QCoro tasks start when they are called, so the capture is already under way here; it is only
    // awaited further down.
    QCoro::Task<LocalMediaStream> mediaTask = _acquireLocalMedia(video);

    const CallSignalingService::IceServers servers = co_await std::move(iceTask);
    check();
    PeerConfig config;
    for (const QJsonObject &server : servers)
        config.iceServers.append(IceServer::fromJson(server));
    m_peer = eng->createPeerConnection(config);
    PeerConnection *peer = m_peer.get();
    // Raised before the handlers are installed, since they capture the current value. In the
    // reverse order they would take every signal of this peer for a stale one.
    ++m_peerGeneration;
    _installPeerHandlers(peer);
    _startConnectWatch();

    // Every call carries a video transceiver from the start, receive-capable
    // with no source yet, so a camera or a screen share later needs no new
    // negotiation.
    peer->addTransceiver(MediaKind::Video, TransceiverDirection::SendRecv);

    // Holds whichever offer was sent, early or full, so its reply is awaited in one place. Empty
    // means that none has gone out yet.
    std::optional<QCoro::Task<CallOfferResult>> offerTask;
    int earlyAudio = -1;
    if (caller && !video) {
        try {
            earlyAudio = peer->addTransceiver(MediaKind::Audio, TransceiverDirection::SendRecv);
            const OfferOptions options{true, false};
            const QJsonObject sdp = co_await _setLocalOffer(peer, options, generation);
            check();
            const std::optional<QString> callId = m_call.callId;
            // Raised before the request starts and lowered again on a reply, a failure or a
            // teardown.
            m_offerReplyPending = true;
            qCDebug(lcCall) << "offer sent (early)";
            offerTask = m_signaling->sendOffer(callId, *m_call.conversationId, sdp, false);
        } catch (const CallGone &) {
            // CallGone is a std::exception too, so it has to be caught first; otherwise an ended
            // call would pass for a dropped early offer and the setup would go on.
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
        m_offerReplyPending = false;
        if (!reply.callId.isEmpty())
            m_call.callId = reply.callId;
    };

    std::exception_ptr mediaFailure;
    try {
        LocalMediaStream stream = co_await std::move(mediaTask);
        check();
        if (!stream.audioTrack()) {
            // The stream is not in m_localStream yet, so no teardown would stop it.
            stream.stop();
            throw WebRtcError(QString::fromUtf8(kMicrophoneMissing));
        }
        m_localStream = stream;
        _ensureLocalMicLive();
        if (!m_desktopDevicesChosen) {
            // Runs on the next turn of the event loop. The call may have been replaced by then,
            // hence the generation test; the timer is dropped if the controller is destroyed.
            QTimer::singleShot(0, this, [this, generation] {
                if (!_current(generation))
                    return;
                _ensureDesktopAudioDevices();
                m_desktopDevicesChosen = true;
            });
        }
    } catch (const CallGone &) {
        throw;
    } catch (...) {
        // C++ does not allow co_await inside a catch handler, so the failure is kept and dealt
        // with after the block, where the offer's reply can be awaited.
        mediaFailure = std::current_exception();
    }
    if (mediaFailure) {
        // The offer already went out: wait for its reply so the call is
        // ended under the service's id instead of leaving the callee ringing.
        if (offerTask) {
            try {
                const CallOfferResult reply = co_await std::move(*offerTask);
                // The await may have outlived the controller or the call; the service's id is
                // stored only when both are still current.
                if (self && _current(generation))
                    takeOfferReply(reply);
            } catch (...) {
            }
            if (self)
                m_offerReplyPending = false;
        }
        // The media failure is what the caller gets to see, even when the offer failed as well.
        std::rethrow_exception(mediaFailure);
    }

    _attachLocalTracks(earlyAudio);
    co_await _configureNativeCallAudio();
    check();
    _ensureLocalMicLive();

    if (caller) {
        // True for video calls, whose offer waits for the capture, and for voice calls whose early
        // offer was dropped.
        if (!offerTask) {
            const OfferOptions options{true, video};
            const QJsonObject sdp = co_await _setLocalOffer(peer, options, generation);
            check();
            const std::optional<QString> callId = m_call.callId;
            m_offerReplyPending = true;
            qCDebug(lcCall) << "offer sent";
            offerTask = m_signaling->sendOffer(callId, *m_call.conversationId, sdp, video);
        }
        CallOfferResult reply;
        try {
            reply = co_await std::move(*offerTask);
        } catch (...) {
            if (self)
                m_offerReplyPending = false;
            throw;
        }
        check();
        takeOfferReply(reply);
        // Sends what is still queued in m_pendingLocalIce, now that the reply may have given the
        // call its id.
        co_await _flushLocalIce();
        check();
        // The connection may have come up during the awaits above, so the state is looked at once
        // directly.
        _probeConnected();
        _safeNotify();
    }
}

void WebRtcCallController::_installPeerHandlers(PeerConnection *peer)
{
    const quint64 peerGeneration = m_peerGeneration;
    // The generation is copied at installation, so a handler goes quiet as soon as the peer is
    // torn down or replaced, and also while the call hangs up.
    auto live = [this, peerGeneration] { return peerGeneration == m_peerGeneration && !m_hangingUp; };
    connect(peer, &PeerConnection::connectionStateChanged, this, [this, live](PeerConnectionState state) {
        if (!live())
            return;
        if (state == PeerConnectionState::Connected)
            _markConnected();
        else if (state == PeerConnectionState::Disconnected)
            _scheduleIceRecovery(false);
        else if (state == PeerConnectionState::Failed)
            _scheduleIceRecovery(true);
    });
    // The peer state and the ICE state can report the same change; _markConnected copes with being
    // called twice.
    connect(peer, &PeerConnection::iceConnectionStateChanged, this, [this, live](IceConnectionState state) {
        if (!live())
            return;
        if (state == IceConnectionState::Connected || state == IceConnectionState::Completed)
            _markConnected();
        else if (state == IceConnectionState::Disconnected)
            _scheduleIceRecovery(false);
        else if (state == IceConnectionState::Failed)
            _scheduleIceRecovery(true);
    });
    connect(peer, &PeerConnection::localCandidate, this, [this, peerGeneration](const IceCandidate &candidate) {
        // Does not look at m_hangingUp, unlike the other handlers. An empty candidate only marks
        // the end of gathering and is not forwarded.
        if (peerGeneration != m_peerGeneration || candidate.candidate.isEmpty())
            return;
        QJsonObject entry{{QStringLiteral("candidate"), candidate.candidate},
                          {QStringLiteral("sdpMid"), candidate.sdpMid}};
        if (candidate.sdpMLineIndex)
            entry.insert(QStringLiteral("sdpMLineIndex"), *candidate.sdpMLineIndex);
        m_pendingLocalIce.append(entry);
        _flushLocalIce();
    });
    connect(peer, &PeerConnection::remoteTrackAdded, this, [this, live](RemoteTrack *track) {
        if (!live() || !track)
            return;
        track->setEnabled(true);
        // The remote renderer shows the other side's frames.
        _bindRemoteVideoTrack(track);
        _ensureRemoteAudioLive();
        // Once connected, _audioAfterConnected has already started the route, so a later track
        // only needs its gain set.
        if (phase() != CallPhase::connected)
            _applyAudioRoute();
        _probeConnected();
    });
}

void WebRtcCallController::_markConnected()
{
    if (phase() == CallPhase::idle || phase() == CallPhase::ended)
        return;
    // Both values are read before the event and the reset below overwrite them; they decide which
    // limits restart and whether anyone is notified.
    const bool wasReconnecting = m_reconnecting;
    const bool wasConnected = phase() == CallPhase::connected;
    _apply(CallEvent::ConnectionUp);
    m_reconnecting = false;

    // Call time counts from the answer when that is known: answered at 10:00:05 and connected at
    // 10:00:08 gives 10:00:05. A reconnect keeps the value, so the clock does not start over.
    if (!m_call.connectedAt)
        m_call.connectedAt = m_call.answeredAt ? *m_call.answeredAt : _now();
    if (m_call.answeredAt && *m_call.answeredAt < *m_call.connectedAt)
        m_call.connectedAt = m_call.answeredAt;

    _cancelConnectTimeout();
    _stopConnectWatch();
    _clearIceRecovery();

    if (wasReconnecting) {
        QPointer<WebRtcCallController> self(this);
        const quint64 generation = m_generation;
        // The restart count is cleared only if the call is connected when the timer fires. With
        // the default of 5 s, a drop after 3 s that still lasts at 5 s leaves count and window as
        // they were.
        QTimer::singleShot(m_timings.reconnectStable, this, [this, generation] {
            if (generation == m_generation && phase() == CallPhase::connected && !m_reconnecting && !m_hangingUp) {
                m_iceRestartAttempts = 0;
                m_reconnectWindowStart.reset();
            }
        });
    } else if (!wasConnected) {
        m_iceRestartAttempts = 0;
        m_reconnectWindowStart.reset();
    }
    // A repeated "connected" (the ICE and the peer state both report it)
    // leaves the window to the stable timer, so a drop within the stable
    // time still counts against the old window.

    _audioAfterConnected();
    _startPing();
    if (m_call.callId)
        Q_EMIT signalsWanted(); // at the connected pace
    // A repeated report changes nothing visible, so it sends no notification.
    if (!wasConnected || wasReconnecting)
        _safeNotify();
}

// Reads the peer's state directly instead of waiting for a signal, which catches a connection that
// came up unnoticed. It only ever moves the call forward; a dropped state is left to the handlers.
void WebRtcCallController::_probeConnected()
{
    if (!m_peer)
        return;
    if (phase() == CallPhase::connected) {
        _stopConnectWatch();
        return;
    }
    if (phase() == CallPhase::idle || phase() == CallPhase::ended)
        return;
    const IceConnectionState ice = m_peer->iceConnectionState();
    if (ice == IceConnectionState::Connected || ice == IceConnectionState::Completed ||
        m_peer->connectionState() == PeerConnectionState::Connected)
        _markConnected();
}

void WebRtcCallController::_applyAnswerClock(std::optional<QDateTime> at)
{
    if (!at || !at->isValid())
        return;
    m_call.answeredAt = at->toUTC();
    // The start of the call only moves back, never forward. If it stands at 10:00:08, an answer at
    // 10:00:05 moves it there, while one at 10:00:09 leaves it. If none is set yet, the answer
    // time becomes the start even before the media connect.
    if (!m_call.connectedAt || *m_call.connectedAt > *m_call.answeredAt)
        m_call.connectedAt = m_call.answeredAt;
}
