#pragma once

#include "call/call_session.h"
#include "models/call_signal.h"
#include "platform/webrtc_engine.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class CallSignalingService;
class QTimer;
class WindowHost;

// The one call in progress over WebRTC: places, presents, answers, polls and
// ends it. Emits changed() on a later turn of the event loop after every
// change, so no listener runs inside one of its operations.
//
// The code is split by area: webrtc_call_controller.cpp (life cycle),
// _poll.cpp (the call's signals, handed over by the signal pump, and
// session descriptions), _peer.cpp (peer preparation, connection marking),
// call_supervisor.cpp (connect limit, recovery, ICE restarts, give-up,
// pings, candidate queues), _media.cpp (capture, devices, mute, speaker,
// teardown), _share.cpp (screen sharing) and _video.cpp (the camera's
// capture tries and the two renderers). The call's facts and state are one
// CallSession; tones and notices go through call_effects.
class WebRtcCallController : public QObject {
    Q_OBJECT
public:
    using EngineFactory = std::function<std::unique_ptr<WebRtcEngine>()>;
    using Clock = std::function<QDateTime()>; // UTC
    // Who is signed in, to tell our own signals from the peer's.
    using SelfUserLookup = std::function<std::optional<qint64>()>;

    // The rules' times; tests shorten them.
    struct Timings {
        std::chrono::milliseconds connectTimeout{45000};
        std::chrono::milliseconds connectWatch{100};
        std::chrono::milliseconds reconnectStable{5000};
        // ICE restarts (made or answered) only after this much call time.
        std::chrono::milliseconds restartMinConnected{12000};
        // Recovery step after a "disconnected" state ("failed": at once).
        std::chrono::milliseconds iceRecoveryDelay{5000};
        // Give-up once answered or connected, and before any answer.
        std::chrono::milliseconds iceGiveUpAnswered{28000};
        std::chrono::milliseconds iceGiveUpUnanswered{35000};
        // Reconnect budget from the first drop of a window.
        std::chrono::milliseconds reconnectBudget{28000};
        std::chrono::milliseconds pingInterval{5000};
        // Pause after a failed try i of a local candidate: i times this.
        std::chrono::milliseconds iceSendRetryPause{80};
        // Between a placed call's facts and its media: a frame for the page.
        std::chrono::milliseconds firstFrame{16};
        // A bound remote video that reported no first picture counts as painted after this.
        std::chrono::milliseconds remotePaintFallback{900};
    };
    static constexpr int kMaxIceRestarts = 3;
    static constexpr int kLocalIceBatch = 4;
    static constexpr int kLocalIceTries = 2;
    // Rounds of tries a candidate gets when every send fails transiently.
    static constexpr int kLocalIceMaxRounds = 5;
    // Applies of one answer before a refusing engine ends the call.
    static constexpr int kAnswerTries = 2;
    // Remote candidates taken per call; the rest are passed over. A peer
    // gathers a few dozen (host, reflexive and relay candidates of each
    // interface over UDP and TCP), a few times over with ICE restarts; a
    // service that sends thousands would only keep the agent and the UI
    // busy checking pairs that lead nowhere.
    static constexpr int kMaxRemoteCandidates = 200;

    static constexpr const char *kMicrophoneMissing =
        "Microphone not available. Enable YurnTesk in System Settings \u2192 Privacy & Security \u2192 Microphone.";

    // Without a factory every call fails: the product installs the
    // GStreamer engine, tests the fake. The engine is made on first use.
    explicit WebRtcCallController(CallSignalingService *signaling, EngineFactory engineFactory = {},
                                  QObject *parent = nullptr);
    ~WebRtcCallController() override;

    void setTimings(const Timings &timings) { m_timings = timings; }
    void setClock(Clock clock);
    void setSelfUserLookup(SelfUserLookup lookup) { m_selfUser = std::move(lookup); }
    // Where the output volume floor goes; null: nowhere.
    void setWindowHost(WindowHost *window) { m_window = window; }
    // The engine, made now when it was not yet; null without a factory.
    WebRtcEngine *engine();

    CallSignalingService *signaling() const { return m_signaling; }
    // The call in hand (an idle one between calls).
    const CallSession &session() const { return m_call; }
    CallState state() const { return m_call.state; }
    CallPhase phase() const { return m_call.phase(); }
    std::optional<QString> callId() const { return m_call.callId; }
    std::optional<qint64> conversationId() const { return m_call.conversationId; }
    std::optional<qint64> peerUserId() const { return m_call.peerUserId; }
    QString peerName() const { return m_call.peerName; }
    std::optional<QString> peerAvatarUrl() const { return m_call.peerAvatarUrl; }
    bool isCaller() const { return m_call.isCaller; }
    bool video() const { return m_call.video; }
    bool micMuted() const { return m_micMuted; }
    bool speakerOn() const { return m_speakerOn; }
    bool mirrorLocal() const { return m_mirrorLocal; }
    bool screenSharing() const { return m_screenSharing; }
    bool remoteScreenSharing() const { return m_remoteScreenSharing; }
    bool remoteShareIsDesktop() const { return m_remoteShareIsDesktop; }
    std::optional<QString> errorText() const { return m_call.errorText; }
    std::optional<QString> endLabel() const { return m_call.endLabel; }
    bool remoteFirstFrame() const { return m_remoteFirstFrame; }
    bool localFirstFrame() const { return m_localFirstFrame; }
    bool reconnecting() const { return m_reconnecting; }
    int iceRestartAttempts() const { return m_iceRestartAttempts; }
    // Supervision timers still armed (none once a call ended).
    bool supervisionRunning() const
    {
        return m_connectTimeoutTimer || m_connectWatchTimer || m_iceRecoveryTimer || m_iceGiveUpTimer || m_pingTimer;
    }
    std::optional<QDateTime> connectedAt() const { return m_call.connectedAt; }
    // Raised each time both renderers are replaced (every new call and
    // every media teardown); views bound to an older pair rebind.
    int rendererGeneration() const { return m_rendererGeneration; }
    // The far side sends video on an enabled track / and its first picture was painted.
    bool hasRemoteVideo() const;
    bool remoteVideoReady() const { return hasRemoteVideo() && m_remoteFirstFrame; }
    // The local tile has an enabled camera (or share) track / and its first picture.
    bool hasLocalVideo() const;
    bool localVideoReady() const { return hasLocalVideo() && m_localFirstFrame; }
    // The camera tries of a video call in order, the last one (none) a
    // voice-only capture.
    static QList<std::optional<CaptureSpec>> cameraConstraintSets();
    VideoFrameSource *localRenderer() const { return m_localRenderer; }
    VideoFrameSource *remoteRenderer() const { return m_remoteRenderer; }
    PeerConnection *peerConnection() const { return m_peer.get(); }
    // The microphone opened while ringing, not yet taken by the peer.
    bool hasPrewarmedStream() const { return m_prewarmedStream.has_value(); }
    // How loud the other side's voice arrives, as the engine last measured it.
    std::optional<double> receivedAudioLevel() const;
    const std::optional<CallSignal> &heldOffer() const { return m_call.heldOffer; }
    QList<IceCandidate> pendingRemoteIce() const { return m_pendingRemoteIce; }

    // The call's signals, read by the one signal pump: whether a call is
    // there to take them, whether one belongs to it (its call, its
    // conversation, from its peer), and its handling (raises when an answer
    // or offer cannot be applied yet, so the pump reads it again).
    bool signalsLive() const;
    bool takesSignal(const CallSignal &signal) const;
    QCoro::Task<void> applySignal(CallSignal signal) { return _handleSignal(std::move(signal)); }
    // Raised whenever the call in hand changes; a batch for an older one stops.
    quint64 callGeneration() const { return m_generation; }

    // Places a call. Only from idle (a call that ended is reset first);
    // raises the failure after ending the call. The call's facts are in
    // hand at once; its media start a frame later, once a page can show it.
    QCoro::Task<void> startOutgoing(CallTarget target);
    // The microphone's tracks send silence while muted.
    void toggleMute();
    // Loud mode: a higher output floor and remote gain; the devices are
    // chosen again.
    void toggleSpeaker();
    // Presents an incoming offer; the caller of this rings.
    QCoro::Task<void> prepareIncoming(CallSignal offer, std::optional<QString> peerAvatarUrl, QString peerName);
    // Answers the held offer. Never raises; a failure returns to incoming.
    QCoro::Task<void> acceptIncoming();
    QCoro::Task<void> rejectIncoming();
    QCoro::Task<void> hangUp(bool notifyRemote = true, QString reason = QStringLiteral("ended"));
    // Sends a screen or window (a capture source id; none or empty: the
    // whole screen) instead of the camera. Never raises: screenSharing()
    // tells the outcome. Does nothing while ringing, busy or sharing.
    QCoro::Task<void> startScreenShare(std::optional<QString> sourceId);
    // Puts back what was sent before the share: the camera if it was on,
    // nothing if the call had none.
    QCoro::Task<void> stopScreenShare();
    bool screenShareBusy() const { return m_screenShareBusy; }
    // The pause between releasing a share and reopening the camera. Tests shorten it.
    void setCameraReopenPause(std::chrono::milliseconds pause) { m_cameraReopenPause = pause; }

    // Back to idle; forgets the call, keeps the signal cursor.
    QCoro::Task<void> reset();
    // The poll batch that held an incoming offer: that call's candidates
    // wait for the accepted offer. Returns the highest signal id taken (0: none).
    qint64 bufferRemoteIceCandidates(const QList<CallSignal> &signals, const QString &callId);

    // The label shown for an end reason, or none.
    static std::optional<QString> callEndStatusLabel(const QString &reason);
    static QJsonObject sanitizeSdpMap(const QJsonObject &description);
    static QString sanitizeSdp(const std::optional<QString> &sdp);
    static QString preferOpusVoiceSdp(const QString &sdp);
    static SessionDescription sanitizedSessionDescription(const SessionDescription &description);
    // A version 4 UUID in its lower-case 8-4-4-4-12 form.
    static QString newCallId();

    QString toString() const;

Q_SIGNALS:
    void changed();
    // A call started or changed pace: its signals are wanted now (direct).
    void signalsWanted();

private:
    // ---- life cycle (webrtc_call_controller.cpp) ----
    void _safeNotify();
    // Moves the call's state by its rule; the effects to run.
    CallEffects _apply(CallEvent event) { return m_call.apply(event); }
    QDateTime _now() const;
    std::optional<qint64> _selfUserId() const;
    // True while the call started under `generation` is still the one in
    // hand and no hang-up runs.
    bool _current(quint64 generation) const { return generation == m_generation && !m_hangingUp; }
    void _dropPrewarmedCapture();
    void _clearTimers();

    // ---- signals (webrtc_call_controller_poll.cpp) ----
    // Stops a timer made for one phase of the call and lets it go.
    static void _dropTimer(QTimer *&timer);
    bool _fromPeer(const CallSignal &signal) const;
    QCoro::Task<void> _handleSignal(CallSignal signal);
    QCoro::Task<void> _handleAnswer(CallSignal signal);
    QCoro::Task<void> _handleIce(CallSignal signal);
    void _handleScreen(const CallSignal &signal);
    QCoro::Task<void> _handleEnd(CallSignal signal);
    QCoro::Task<void> _handleRestartOffer(CallSignal signal);
    void _rememberOfferIce(const IceCandidate &candidate);
    // Counts one remote candidate of `callId`; false once the call has
    // had kMaxRemoteCandidates.
    bool _takeRemoteCandidate(const QString &callId);

    // ---- screen share (webrtc_call_controller_share.cpp) ----
    // The transceiver that carries video: the one with a video track, else
    // the first video one without a track; -1 without a peer or one.
    int _videoSender() const;
    void _notifyScreenShareSignal(bool active);
    // The camera again after a share: three tries.
    QCoro::Task<std::optional<LocalMediaStream>> _reopenCamera();
    void _dropScreenStream();

    // ---- peer and connection (webrtc_call_controller_peer.cpp) ----
    QCoro::Task<void> _preparePeer(bool caller, bool ringtoneAlreadyReleased = false);
    // Makes an offer, sets it as the local description and returns its
    // sanitised map; throws if the call went meanwhile.
    QCoro::Task<QJsonObject> _setLocalOffer(PeerConnection *peer, OfferOptions options, quint64 generation);
    void _installPeerHandlers(PeerConnection *peer);
    void _markConnected();
    void _probeConnected();
    void _applyAnswerClock(std::optional<QDateTime> at);
    // Supervision: the connect limit and watch, recovery after a drop, the
    // caller's ICE restarts, the give-up, pings and the candidate queues.
    void _armConnectTimeout();
    void _cancelConnectTimeout();
    void _onConnectTimeout();
    void _startConnectWatch();
    void _stopConnectWatch();
    void _armIceGiveUp();
    void _onIceGiveUp();
    void _clearIceRecovery();
    void _scheduleIceRecovery(bool immediate);
    void _runIceRecovery();
    bool _reconnectBudgetExhausted() const;
    bool _connectionUp() const;
    QCoro::Task<void> _tryIceRestart();
    void _failCallLost();
    void _setReconnecting();
    // Back from a drop without a new connection event: the flag and the state.
    void _connectionFoundUp();
    void _startPing();
    void _sendPing();
    void _stopPing();
    QCoro::Task<void> _flushLocalIce();
    // One candidate's tries; false when every try failed.
    QCoro::Task<bool> _sendLocalIce(QJsonObject candidate, quint64 generation);
    QCoro::Task<void> _flushPendingIce();

    // ---- media (webrtc_call_controller_media.cpp) ----
    QCoro::Task<LocalMediaStream> _getLocalMediaDesktop(bool video);
    // Opens the microphone (and camera) while the call still rings, kept
    // until the peer takes it.
    QCoro::Task<void> _warmLocalMediaInBackground();
    // The warmed stream if there is one (waiting a little for a running
    // warm-up), else a fresh capture.
    QCoro::Task<LocalMediaStream> _acquireLocalMedia(bool video);
    void _attachLocalTracks(int earlyAudioTransceiver);
    QCoro::Task<void> _configureNativeCallAudio();
    QCoro::Task<void> _applyDesktopSpeakerRoute(bool chooseDevices);
    void _ensureDesktopAudioDevices();
    void _ensureLocalMicLive();
    void _ensureRemoteAudioLive();
    QCoro::Task<void> _recoverDesktopCallAudio();
    void _reassertDesktopRemoteGain();
    QCoro::Task<void> _applyAudioRoute();
    double _remoteGain() const;
    // Detached audio steps: once the caller applied the answer, and once connected.
    void _audioAfterAnswerApplied();
    void _audioAfterConnected();
    static void _stopAndDisposeStream(std::optional<LocalMediaStream> &stream);
    // ---- video (webrtc_call_controller_video.cpp) ----
    // Both first-frame flags cleared and both renderers replaced.
    void _clearVideoSurfaces();
    void _recycleVideoRenderers();
    // The local renderer shows the track's frames (none: nothing).
    void _bindLocalPreview(const LocalTrackPtr &track);
    void _bindRemoteVideoTrack(RemoteTrack *track);
    void _armRemoteVideoPaintFallback();

    // Media: closes the peer, stops local capture, empties both candidate
    // queues and forgets the remote description.
    void _tearDownMedia();

    CallSignalingService *m_signaling;
    EngineFactory m_engineFactory;
    // The facts and state of the call in hand, set once per call.
    CallSession m_call;
    std::unique_ptr<WebRtcEngine> m_engine;
    Timings m_timings;
    Clock m_clock;
    SelfUserLookup m_selfUser;
    WindowHost *m_window = nullptr;

    std::unique_ptr<PeerConnection> m_peer;
    std::optional<LocalMediaStream> m_localStream;
    std::optional<LocalMediaStream> m_prewarmedStream;
    bool m_warmingMedia = false;
    // Per peer: devices chosen, the route's one re-check started.
    bool m_desktopDevicesChosen = false;
    bool m_audioRecheckScheduled = false;
    VideoFrameSource *m_localRenderer;
    VideoFrameSource *m_remoteRenderer;

    bool m_micMuted = false;
    bool m_speakerOn = false;
    bool m_mirrorLocal = true;
    bool m_screenSharing = false;
    bool m_remoteScreenSharing = false;
    bool m_remoteShareIsDesktop = false;
    bool m_screenShareBusy = false;
    std::optional<LocalMediaStream> m_screenStream;
    // What the share replaced, put back when it stops.
    bool m_mirrorBeforeShare = true;
    bool m_cameraBeforeShare = false;
    bool m_videoBeforeShare = false;
    std::chrono::milliseconds m_cameraReopenPause{150};
    bool m_remoteFirstFrame = false;
    bool m_localFirstFrame = false;

    QTimer *m_connectTimeoutTimer = nullptr;
    QTimer *m_connectWatchTimer = nullptr;
    QTimer *m_iceRecoveryTimer = nullptr;
    QTimer *m_iceGiveUpTimer = nullptr;
    QTimer *m_pingTimer = nullptr;

    QList<IceCandidate> m_pendingRemoteIce;
    // Every remote candidate of the offer being answered, so another Accept
    // after a failed one gives the new peer the candidates the old one had.
    QList<IceCandidate> m_offerIce;
    QList<QJsonObject> m_pendingLocalIce;
    // Remote candidates taken for the call of m_remoteIceCallId.
    QString m_remoteIceCallId;
    int m_remoteIceCount = 0;
    // Failed rounds per local candidate text.
    QHash<QString, int> m_localIceFailedRounds;
    bool m_remoteDescriptionSet = false;
    // Answers the engine refused for the current peer.
    int m_refusedAnswers = 0;
    bool m_flushingLocalIce = false;
    // The caller's candidates wait for the offer's reply, which may rename the call.
    bool m_offerReplyPending = false;
    bool m_startingOutgoing = false;
    bool m_accepting = false;
    bool m_hangingUp = false;
    bool m_reconnecting = false;
    std::optional<QDateTime> m_reconnectWindowStart;
    int m_iceRestartAttempts = 0;
    bool m_iceRestartInFlight = false;
    int m_rendererGeneration = 0;
    std::weak_ptr<LocalTrack> m_localPreviewTrack;
    QMetaObject::Connection m_localPreviewConnection;
    QTimer *m_remotePaintFallbackTimer = nullptr;
    // The far video the remote renderer shows, once bound.
    QPointer<RemoteTrack> m_remoteVideoTrack;
    // Raised when a call starts, is presented, hangs up or is reset: a step
    // that waited drops its result when the call it belongs to is gone.
    quint64 m_generation = 0;
    // Raised per peer: late events of an older peer are dropped.
    quint64 m_peerGeneration = 0;
};
