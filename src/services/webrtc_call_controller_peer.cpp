// Peer preparation, connection marking and the call clock, with the few
// supervision and media steps a call needs to run.
#include "services/webrtc_call_controller.h"

#include "services/call_signaling_service.h"
#include "services/ringtone_service.h"
#include "services/voice_playback_controller.h"
#include "utils/logging.h"

#include <QPointer>
#include <QTimer>

#include <exception>

namespace {
// The call was ended, reset or replaced while its peer was being built.
class CallGone : public std::runtime_error {
public:
    CallGone() : std::runtime_error("the call ended while it was being set up") {}
};
} // namespace

QCoro::Task<QJsonObject> WebRtcCallController::_setLocalOffer(PeerConnection *peer, OfferOptions options,
                                                               quint64 generation)
{
    QPointer<WebRtcCallController> self(this);
    const SessionDescription created = co_await peer->createOffer(options);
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

QCoro::Task<void> WebRtcCallController::_preparePeer(bool caller, bool ringtoneAlreadyReleased)
{
    QPointer<WebRtcCallController> self(this);
    const quint64 generation = m_generation;
    auto check = [&] {
        if (!self || !_current(generation))
            throw CallGone();
    };

    if (m_peer || m_localStream)
        _tearDownMedia();
    if (!ringtoneAlreadyReleased) {
        co_await RingtoneService::instance().releaseForWebRtc();
        check();
        co_await VoicePlaybackController::instance().stopForCall();
        check();
    }

    WebRtcEngine *eng = engine();
    if (!eng)
        throw WebRtcError(QStringLiteral("Calls are not available on this system."));

    // Both run while the peer is built; the voice caller's offer goes out
    // before the microphone is open.
    const bool video = m_video;
    QCoro::Task<CallSignalingService::IceServers> iceTask = m_signaling->fetchIceServers(false);
    QCoro::Task<LocalMediaStream> mediaTask = _acquireLocalMedia(video);

    const CallSignalingService::IceServers servers = co_await std::move(iceTask);
    check();
    PeerConfig config;
    for (const QJsonObject &server : servers)
        config.iceServers.append(IceServer::fromJson(server));
    m_peer = eng->createPeerConnection(config);
    PeerConnection *peer = m_peer.get();
    ++m_peerGeneration;
    _installPeerHandlers(peer);
    _startConnectWatch();

    // Every call carries a video transceiver from the start, receive-capable
    // with no source yet, so a camera or a screen share later needs no new
    // negotiation.
    peer->addTransceiver(MediaKind::Video, TransceiverDirection::SendRecv);

    std::optional<QCoro::Task<CallOfferResult>> offerTask;
    int earlyAudio = -1;
    if (caller && !video) {
        try {
            earlyAudio = peer->addTransceiver(MediaKind::Audio, TransceiverDirection::SendRecv);
            const OfferOptions options{true, false};
            const QJsonObject sdp = co_await _setLocalOffer(peer, options, generation);
            check();
            const std::optional<QString> callId = m_callId;
            m_offerReplyPending = true;
            offerTask = m_signaling->sendOffer(callId, *m_conversationId, sdp, false);
        } catch (const CallGone &) {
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
            m_callId = reply.callId;
    };

    std::exception_ptr mediaFailure;
    try {
        LocalMediaStream stream = co_await std::move(mediaTask);
        check();
        if (!stream.audioTrack()) {
            stream.stop();
            throw WebRtcError(QString::fromUtf8(kMicrophoneMissing));
        }
        m_localStream = stream;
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
                if (self && _current(generation))
                    takeOfferReply(reply);
            } catch (...) {
            }
            if (self)
                m_offerReplyPending = false;
        }
        std::rethrow_exception(mediaFailure);
    }

    _attachLocalTracks(earlyAudio);

    if (caller) {
        if (!offerTask) {
            const OfferOptions options{true, video};
            const QJsonObject sdp = co_await _setLocalOffer(peer, options, generation);
            check();
            const std::optional<QString> callId = m_callId;
            m_offerReplyPending = true;
            offerTask = m_signaling->sendOffer(callId, *m_conversationId, sdp, video);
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
        co_await _flushLocalIce();
        check();
        _probeConnected();
        _safeNotify();
    }
}

void WebRtcCallController::_attachLocalTracks(int earlyAudioTransceiver)
{
    if (!m_peer || !m_localStream)
        return;
    for (const LocalTrackPtr &track : std::as_const(m_localStream->tracks)) {
        if (track->kind() == MediaKind::Audio) {
            track->setEnabled(!m_micMuted);
            if (earlyAudioTransceiver >= 0 && m_peer->replaceTrack(earlyAudioTransceiver, track))
                continue;
            m_peer->addTrack(track);
        } else {
            track->setEnabled(true);
            m_peer->addTrack(track);
            _bindLocalPreview(track);
        }
    }
}

void WebRtcCallController::_installPeerHandlers(PeerConnection *peer)
{
    const quint64 peerGeneration = m_peerGeneration;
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
        _probeConnected();
    });
}

void WebRtcCallController::_markConnected()
{
    if (m_phase == CallPhase::idle || m_phase == CallPhase::ended)
        return;
    const bool wasReconnecting = m_reconnecting;
    const bool wasConnected = m_phase == CallPhase::connected;
    m_phase = CallPhase::connected;
    m_reconnecting = false;

    if (!m_connectedAt)
        m_connectedAt = m_answeredAt ? *m_answeredAt : _now();
    if (m_answeredAt && *m_answeredAt < *m_connectedAt)
        m_connectedAt = m_answeredAt;

    _cancelConnectTimeout();
    _stopConnectWatch();
    _clearIceRecovery();

    if (wasReconnecting) {
        QPointer<WebRtcCallController> self(this);
        const quint64 generation = m_generation;
        QTimer::singleShot(m_timings.reconnectStable, this, [this, generation] {
            if (generation == m_generation && m_phase == CallPhase::connected && !m_reconnecting && !m_hangingUp) {
                m_iceRestartAttempts = 0;
                m_reconnectWindowStart.reset();
            }
        });
    } else {
        m_iceRestartAttempts = 0;
        m_reconnectWindowStart.reset();
    }

    RingtoneService::instance().releaseForWebRtc();
    _startPing();
    if (m_callId)
        _startPolling();
    if (!wasConnected || wasReconnecting)
        _safeNotify();
}

void WebRtcCallController::_probeConnected()
{
    if (!m_peer)
        return;
    if (m_phase == CallPhase::connected) {
        _stopConnectWatch();
        return;
    }
    if (m_phase == CallPhase::idle || m_phase == CallPhase::ended)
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
    m_answeredAt = at->toUTC();
    if (!m_connectedAt || *m_connectedAt > *m_answeredAt)
        m_connectedAt = m_answeredAt;
}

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
    if (m_phase != CallPhase::connecting && m_phase != CallPhase::outgoing && m_phase != CallPhase::incoming)
        return;
    m_endLabel = QStringLiteral("No answer");
    m_errorText.reset();
    m_phase = CallPhase::ended;
    _safeNotify();
    hangUp(true, QStringLiteral("no_answer"));
}

void WebRtcCallController::_setReconnecting()
{
    if (m_phase == CallPhase::ended || m_phase == CallPhase::idle)
        return;
    if (!m_reconnectWindowStart)
        m_reconnectWindowStart = _now();
    if (!m_reconnecting) {
        m_reconnecting = true;
        _safeNotify();
    }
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

QCoro::Task<void> WebRtcCallController::_flushLocalIce()
{
    if (m_flushingLocalIce || m_offerReplyPending || !m_callId || !m_conversationId || m_pendingLocalIce.isEmpty())
        co_return;
    QPointer<WebRtcCallController> self(this);
    const quint64 generation = m_generation;
    m_flushingLocalIce = true;
    QList<QJsonObject> failed;
    while (!m_pendingLocalIce.isEmpty() && m_callId && m_conversationId && generation == m_generation) {
        const QJsonObject candidate = m_pendingLocalIce.takeFirst();
        const QString callId = *m_callId;
        const qint64 conversationId = *m_conversationId;
        CallSignalingService *signaling = m_signaling;
        try {
            co_await signaling->sendIce(callId, candidate, conversationId);
        } catch (...) {
            failed.append(candidate);
        }
        if (!self)
            co_return;
    }
    // Candidates that failed wait for the next flush (the next local
    // candidate or description); ranked retries come with supervision.
    if (generation == m_generation)
        m_pendingLocalIce.append(failed);
    m_flushingLocalIce = false;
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

// ---- media -------------------------------------------------------------------

void WebRtcCallController::_tearDownMedia()
{
    ++m_peerGeneration;
    if (m_peer) {
        m_peer->close();
        // Deleted on a later turn: an operation of it may still be unwinding.
        m_peer.release()->deleteLater();
    }
    if (m_localStream) {
        m_localStream->stop();
        m_localStream.reset();
    }
    _dropScreenStream();
    m_pendingLocalIce.clear();
    m_pendingRemoteIce.clear();
    m_remoteDescriptionSet = false;
    m_offerReplyPending = false;
    // No picture of this peer stays on a view.
    _clearVideoSurfaces();
}
