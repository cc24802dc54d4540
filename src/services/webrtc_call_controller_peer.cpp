// Peer preparation, connection marking and the call clock, with the few
// supervision and media steps a call needs to run.
#include "services/webrtc_call_controller.h"

#include "services/call_signaling_service.h"
#include "services/ringtone_service.h"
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
    CallGone() : std::runtime_error("the call ended while it was being set up") {}
};
} // namespace

// Makes an offer, installs its sanitized form as the local description and returns that form as
// the JSON to send. The caller passes the generation it captured at its own start. After each wait
// the method throws CallGone if the controller is destroyed or that generation is no longer
// current, so an offer made for one call cannot be sent for the next.
QCoro::Task<QJsonObject> WebRtcCallController::_setLocalOffer(PeerConnection *peer, OfferOptions options,
                                                               quint64 generation)
{
    // The QPointer turns null when the controller is destroyed during a wait. It has to be tested
    // before _current, which reads members of this.
    QPointer<WebRtcCallController> self(this);
    const SessionDescription created = co_await peer->createOffer(options);
    if (!self || !_current(generation))
        throw CallGone();
    const SessionDescription offer = sanitizedSessionDescription(created);
    // Setting the local description starts candidate gathering, so localCandidate signals may
    // arrive before the offer has been sent. They wait in m_pendingLocalIce until _flushLocalIce
    // may send them.
    co_await peer->setLocalDescription(offer);
    if (!self || !_current(generation))
        throw CallGone();
    const QJsonObject sdp =
        sanitizeSdpMap(QJsonObject{{QStringLiteral("type"), offer.type}, {QStringLiteral("sdp"), offer.sdp}});
    co_return sdp;
}

// Builds the peer for one call, attaches the local tracks and, for the caller, sends the offer and
// takes its reply. A callee leaves with the tracks attached and no description made. Failures
// leave as exceptions: CallGone when the call was ended or replaced during a wait, otherwise the
// engine, media or signalling error. With ringtoneAlreadyReleased set, neither the ringtone nor
// the voice playback is stopped here.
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
    co_await _configureNativeCallAudio();
    check();

    WebRtcEngine *eng = engine();
    if (!eng)
        throw WebRtcError(QStringLiteral("Calls are not available on this system."));

    // Both run while the peer is built; the voice caller's offer goes out
    // before the microphone is open.
    const bool video = m_video;
    // QCoro tasks start running when they are created, so awaiting the servers first does not hold
    // back the opening of the microphone.
    QCoro::Task<CallSignalingService::IceServers> iceTask = m_signaling->fetchIceServers(false);
    QCoro::Task<LocalMediaStream> mediaTask = _acquireLocalMedia(video);

    const CallSignalingService::IceServers servers = co_await std::move(iceTask);
    check();
    PeerConfig config;
    for (const QJsonObject &server : servers)
        config.iceServers.append(IceServer::fromJson(server));
    m_peer = eng->createPeerConnection(config);
    PeerConnection *peer = m_peer.get();
    // The number has to rise before _installPeerHandlers captures it. Signals still arriving from
    // an earlier peer then carry an old number and are ignored.
    ++m_peerGeneration;
    _installPeerHandlers(peer);
    _startConnectWatch();

    // Every call carries a video transceiver from the start, receive-capable
    // with no source yet, so a camera or a screen share later needs no new
    // negotiation.
    peer->addTransceiver(MediaKind::Video, TransceiverDirection::SendRecv);

    std::optional<QCoro::Task<CallOfferResult>> offerTask;
    // Stays -1 unless the early offer created an audio transceiver. _attachLocalTracks receives
    // the value and so learns whether the audio already has a place in the offer.
    int earlyAudio = -1;
    // Only a voice caller offers early. A video caller, or a voice caller whose early offer
    // failed, makes the offer further down, after the tracks are attached.
    if (caller && !video) {
        try {
            earlyAudio = peer->addTransceiver(MediaKind::Audio, TransceiverDirection::SendRecv);
            const OfferOptions options{true, false};
            const QJsonObject sdp = co_await _setLocalOffer(peer, options, generation);
            check();
            const std::optional<QString> callId = m_callId;
            // Set before sending because it holds _flushLocalIce back: the service may answer with
            // another call id, and candidates sent before the reply would go out under the old
            // one.
            m_offerReplyPending = true;
            qCDebug(lcCall) << "offer sent (early)";
            // The request is started but not awaited here, so the microphone opens while the offer
            // travels. The reply is collected later from offerTask.
            offerTask = m_signaling->sendOffer(callId, *m_conversationId, sdp, false);
        } catch (const CallGone &) {
            // CallGone is itself a std::exception. Without this branch the handler below would
            // treat an ended call as a dropped early offer and carry on.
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

    // C++ does not allow co_await inside a catch handler, so the failure is kept here and dealt
    // with after the try block, where the offer's reply can be awaited.
    std::exception_ptr mediaFailure;
    try {
        LocalMediaStream stream = co_await std::move(mediaTask);
        check();
        if (!stream.audioTrack()) {
            // The stream is not yet stored in m_localStream, so it is stopped here before the
            // error leaves.
            stream.stop();
            throw WebRtcError(QString::fromUtf8(kMicrophoneMissing));
        }
        m_localStream = stream;
        _ensureLocalMicLive();
        if (!m_desktopDevicesChosen) {
            // The device choice runs from the event loop, after this step has returned. By then
            // another call may have begun, hence the generation test. Passing this as context
            // cancels the shot when the controller is destroyed.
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
        mediaFailure = std::current_exception();
    }
    if (mediaFailure) {
        // The offer already went out: wait for its reply so the call is
        // ended under the service's id instead of leaving the callee ringing.
        if (offerTask) {
            // An error from the offer is swallowed here because the media failure is the one to
            // report.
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
    co_await _configureNativeCallAudio();
    check();
    _ensureLocalMicLive();

    if (caller) {
        if (!offerTask) {
            const OfferOptions options{true, video};
            const QJsonObject sdp = co_await _setLocalOffer(peer, options, generation);
            check();
            const std::optional<QString> callId = m_callId;
            m_offerReplyPending = true;
            qCDebug(lcCall) << "offer sent";
            offerTask = m_signaling->sendOffer(callId, *m_conversationId, sdp, video);
        }
        CallOfferResult reply;
        try {
            reply = co_await std::move(*offerTask);
        } catch (...) {
            // Cleared on failure too, because _flushLocalIce sends nothing while the flag is set.
            if (self)
                m_offerReplyPending = false;
            throw;
        }
        check();
        takeOfferReply(reply);
        // Sends the candidates gathered while the reply was pending. It has to follow
        // takeOfferReply, which clears the flag and sets the id they are sent under.
        co_await _flushLocalIce();
        check();
        _probeConnected();
        _safeNotify();
    }
}

// Wires the peer's signals to the controller. Both connection states lead to the same reactions:
// up marks the call connected, Disconnected starts a delayed recovery because such a drop often
// heals by itself, and Failed starts recovery at once. Apart from the candidate handler, which
// tests only the peer number, the handlers also stay quiet while the call is hanging up.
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
        // An empty candidate string marks the end of gathering and is not sent on.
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
        // Once the call is connected, a track that arrives late leaves the audio route as it is.
        if (m_phase != CallPhase::connected)
            _applyAudioRoute();
        _probeConnected();
    });
}

// Moves the call to connected and ends all waiting and recovery timers. The ICE signal, the peer
// signal and the connect watch can each call it for the same event, so repeats must do no harm:
// the clock start is kept and listeners are told only of a first connection or a recovery.
void WebRtcCallController::_markConnected()
{
    if (m_phase == CallPhase::idle || m_phase == CallPhase::ended)
        return;
    const bool wasReconnecting = m_reconnecting;
    const bool wasConnected = m_phase == CallPhase::connected;
    m_phase = CallPhase::connected;
    m_reconnecting = false;

    // The call clock starts at the answer when that time is known, otherwise now. Answered at
    // 12:00:05 and connected at 12:00:07, the call counts from 12:00:05.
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
        // A recovered connection has to hold for reconnectStable before its restart attempts and
        // outage window are forgotten. A link that drops again and again would otherwise get a
        // full budget after each short recovery.
        QTimer::singleShot(m_timings.reconnectStable, this, [this, generation] {
            if (generation == m_generation && m_phase == CallPhase::connected && !m_reconnecting && !m_hangingUp) {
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
    if (m_callId)
        Q_EMIT signalsWanted(); // at the connected pace
    if (!wasConnected || wasReconnecting)
        _safeNotify();
}

// Reads the peer's states directly, so a connection is noticed even when no state signal led to
// _markConnected. The connect watch calls it repeatedly, and it ends that watch once the call is
// connected.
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

// Takes the time of the answer, ignoring a missing or invalid one. The clock start can only move
// earlier: with a start of 12:00:07, an answer at 12:00:05 moves it to 12:00:05, while one at
// 12:00:09 leaves it alone.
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
    // Arming again replaces a running timer, so the full timeout starts over.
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
    // A timeout that fires after the call has connected or ended is ignored.
    if (m_phase != CallPhase::connecting && m_phase != CallPhase::outgoing && m_phase != CallPhase::incoming)
        return;
    // The label and the ended phase are set and announced before hangUp, so listeners already see
    // the reason when the hang-up begins.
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
    // The window opens at the first drop and is kept through later ones, so the reconnect budget
    // counts the whole unstable period and not just the latest outage.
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

// ---- recovery, ICE restarts, give-up and pings ----------------------------

bool WebRtcCallController::_connectionUp() const
{
    if (!m_peer)
        return false;
    const IceConnectionState ice = m_peer->iceConnectionState();
    return ice == IceConnectionState::Connected || ice == IceConnectionState::Completed ||
           m_peer->connectionState() == PeerConnectionState::Connected;
}

// False while no outage window is open. With a budget of 30000 ms, a window opened 29999 ms ago
// still has time left and one opened 30000 ms ago does not.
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

// Reacts to a lost link. In a call that was already answered it also shows the reconnecting state
// and ends the call once the budget is used up. Before that, only the timers are set. Each new
// report restarts the short recovery delay, but not the give-up timer, so repeated reports cannot
// postpone the end.
void WebRtcCallController::_scheduleIceRecovery(bool immediate)
{
    if (!m_peer || !m_callId || m_hangingUp)
        return;
    if (m_phase == CallPhase::connected || m_connectedAt) {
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
    // The link may have healed during the delay, so its present state is checked before a restart
    // is spent on it.
    if (_connectionUp()) {
        _clearIceRecovery();
        m_reconnecting = false;
        _safeNotify();
        return;
    }
    if (_reconnectBudgetExhausted())
        _failCallLost();
    else
        _tryIceRestart();
}

// Sends a new offer with fresh ICE credentials over the existing peer. Only the caller offers, so
// the two sides cannot send competing offers; the callee just shows the reconnecting state and
// keeps the give-up timer armed.
QCoro::Task<void> WebRtcCallController::_tryIceRestart()
{
    // A restart needs a remote description in place. The flag is cleared once a restart offer is
    // made, so no second one goes out while the first is unanswered.
    if (!m_peer || !m_conversationId || !m_callId || m_hangingUp || m_iceRestartInFlight ||
        m_phase != CallPhase::connected || !m_remoteDescriptionSet)
        co_return;
    // Measured on the call clock, which may start at the answer and so before the link was up.
    const qint64 connectedFor = m_connectedAt ? m_connectedAt->msecsTo(_now()) : 0;
    if (connectedFor < qint64(m_timings.restartMinConnected.count()))
        co_return;
    _setReconnecting();
    _armIceGiveUp();
    // Attempts are counted when they start, so failed ones count too. With a limit of 3, the
    // fourth entry ends the call.
    if (m_iceRestartAttempts >= kMaxIceRestarts || _reconnectBudgetExhausted()) {
        _failCallLost();
        co_return;
    }
    if (!m_isCaller)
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
        OfferOptions options{true, m_video};
        options.iceRestart = true;
        const QJsonObject sdp = co_await _setLocalOffer(peer, options, generation);
        // _setLocalOffer has checked the generation, but the peer could also have been replaced
        // within the same call, so the pointer is compared as well.
        if (!self || !_current(generation) || m_peer.get() != peer)
            throw WebRtcError(QStringLiteral("the call changed during the restart"));
        // The answer to this offer is applied like a first answer.
        m_remoteDescriptionSet = false;
        const std::optional<QString> callId = m_callId;
        const qint64 conversationId = *m_conversationId;
        const bool video = m_video;
        CallSignalingService *signaling = m_signaling;
        co_await signaling->sendOffer(callId, conversationId, sdp, video, true);
        if (!self || !_current(generation))
            throw WebRtcError(QStringLiteral("the call ended during the restart"));
        co_await _flushLocalIce();
        if (!self || !_current(generation))
            throw WebRtcError(QStringLiteral("the call ended during the restart"));
        // _markConnected stopped the watch when the call first connected; it is needed again to
        // notice the recovery.
        _startConnectWatch();
    } catch (const std::exception &e) {
        // A failed restart does not end the call by itself. It stays in the reconnecting state and
        // the give-up timer decides.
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
    // A running timer keeps its deadline and its length, even if the call is answered in the
    // meantime.
    if (m_iceGiveUpTimer || m_hangingUp)
        return;
    const bool answered = m_phase == CallPhase::connected || m_connectedAt;
    m_iceGiveUpTimer = new QTimer(this);
    m_iceGiveUpTimer->setSingleShot(true);
    m_iceGiveUpTimer->setInterval(answered ? m_timings.iceGiveUpAnswered : m_timings.iceGiveUpUnanswered);
    connect(m_iceGiveUpTimer, &QTimer::timeout, this, &WebRtcCallController::_onIceGiveUp);
    m_iceGiveUpTimer->start();
}

// Last decision on a link that did not return. If it is up after all, the call goes on. An
// answered call is reported as lost. For an unanswered one the remote description tells the cases
// apart: with it the other side replied but no path was found, without it nobody answered.
void WebRtcCallController::_onIceGiveUp()
{
    _dropTimer(m_iceGiveUpTimer);
    if (m_hangingUp || !m_peer)
        return;
    if (_connectionUp()) {
        m_reconnecting = false;
        _clearIceRecovery();
        _safeNotify();
        return;
    }
    if (m_phase == CallPhase::connected || m_connectedAt) {
        _failCallLost();
        return;
    }
    QString reason;
    if (m_remoteDescriptionSet) {
        m_errorText = QStringLiteral("Could not connect. Check network / firewall and try again.");
        m_endLabel = QStringLiteral("Could not connect");
        reason = QStringLiteral("connection_failed");
    } else {
        m_errorText = QStringLiteral("No answer");
        m_endLabel = QStringLiteral("No answer");
        reason = QStringLiteral("no_answer");
    }
    m_reconnecting = false;
    _safeNotify();
    hangUp(true, reason);
}

void WebRtcCallController::_failCallLost()
{
    m_errorText = QStringLiteral("Connection lost");
    m_endLabel = QStringLiteral("Call failed");
    m_reconnecting = false;
    _safeNotify();
    hangUp(true, QStringLiteral("ice_failed"));
}

// The first ping goes out at once; the timer only supplies the following ones.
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
    if (!m_callId || !m_conversationId || m_hangingUp || (m_phase != CallPhase::connected && !m_reconnecting))
        return;
    // Fire and forget: a lost ping is followed by the next one.
    const QString callId = *m_callId;
    const qint64 conversationId = *m_conversationId;
    // The lambda captures nothing on purpose. Parameters are copied into the coroutine's frame,
    // while captures would belong to the lambda object, which is gone before the send completes.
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
// A lower rank is sent earlier: relay candidates, then server-reflexive ones, then the rest. A
// queue of host, srflx, relay goes out as relay, srflx, host.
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
        // Client errors are final except 408 and 429, which ask for a later try. So 404 gives
        // true, while 429 and 500 give false. Failures of another type, such as a lost network,
        // also count as worth retrying.
        return e.statusCode() >= 400 && e.statusCode() < 500 && e.statusCode() != 408 && e.statusCode() != 429;
    } catch (...) {
    }
    return false;
}
} // namespace

// Tries one candidate several times. True means nothing is left to do, because it was delivered,
// refused for good or its call is gone; false means the tries ran out and the caller may queue it
// again.
QCoro::Task<bool> WebRtcCallController::_sendLocalIce(QJsonObject candidate, quint64 generation)
{
    QPointer<WebRtcCallController> self(this);
    for (int attempt = 1; attempt <= kLocalIceTries; ++attempt) {
        if (!self || generation != m_generation)
            co_return true; // the call is gone: nothing to retry
        std::exception_ptr failure;
        if (m_callId && m_conversationId) {
            const QString callId = *m_callId;
            const qint64 conversationId = *m_conversationId;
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
        // The pause grows with each try: a base of 500 ms gives 500, 1000, 1500. It also follows
        // the last try, which keeps the immediate requeue in _flushLocalIce from sending without a
        // break.
        pause.start(m_timings.iceSendRetryPause * attempt);
        co_await pause;
        if (!self)
            co_return true;
    }
    co_return false;
}

// Sends the queued candidates in batches. One run at a time works on the queue; candidates added
// meanwhile are picked up by its loop, in arrival order because sorting happens only at the start.
// When it may not send yet, it returns and leaves the queue untouched.
QCoro::Task<void> WebRtcCallController::_flushLocalIce()
{
    if (m_flushingLocalIce || m_offerReplyPending || !m_callId || !m_conversationId || m_pendingLocalIce.isEmpty())
        co_return;
    QPointer<WebRtcCallController> self(this);
    const quint64 generation = m_generation;
    m_flushingLocalIce = true;
    std::stable_sort(m_pendingLocalIce.begin(), m_pendingLocalIce.end(),
                     [](const QJsonObject &x, const QJsonObject &y) { return candidateRank(x) < candidateRank(y); });
    while (!m_pendingLocalIce.isEmpty() && m_callId && m_conversationId && generation == m_generation) {
        const qsizetype n = std::min<qsizetype>(kLocalIceBatch, m_pendingLocalIce.size());
        const QList<QJsonObject> batch = m_pendingLocalIce.mid(0, n);
        // The batch leaves the queue before the first wait, so candidates appended during the
        // sending cannot mix with it. With a batch size of 4, ten candidates go as 4, 4 and 2.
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
                    // With a limit of 3, a candidate is queued again after its first and second
                    // failed round and dropped after the third.
                    if (++m_localIceFailedRounds[key] < kLocalIceMaxRounds)
                        m_pendingLocalIce.append(candidate);
                    else
                        qCInfo(lcCall) << "Local ICE candidate given up after repeated failures";
                }
            }
            // Leaving the loop lets the new run started below sort the returned candidates in with
            // the rest.
            break;
        }
    }
    // Cleared before the restart below, which would otherwise return at its first test.
    m_flushingLocalIce = false;
    // Failed candidates go again at once, for as long as the call holds its ids.
    if (generation == m_generation && !m_pendingLocalIce.isEmpty() && m_callId)
        _flushLocalIce();
}

// Hands the stored remote candidates to the peer. WebRTC refuses candidates while no remote
// description is set, and a refused one is not queued again, so the description has to come first.
QCoro::Task<void> WebRtcCallController::_flushPendingIce()
{
    if (!m_peer)
        co_return;
    QPointer<WebRtcCallController> self(this);
    PeerConnection *peer = m_peer.get();
    const QList<IceCandidate> pending = m_pendingRemoteIce;
    // Emptied before the first wait, so candidates that arrive meanwhile form a new queue and none
    // is added twice.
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
