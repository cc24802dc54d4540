#pragma once

#include "call/call_media.h"
#include "call/call_session.h"
#include "call/call_supervisor.h"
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

class CallEffectRunner;
class CallSignalingService;
class QTimer;
class WindowHost;

// The one call in progress over WebRTC: places, presents, answers and ends
// it, and handles its signals. Emits changed() on a later turn of the event
// loop after every change, so no listener runs inside one of its operations.
//
// The call's facts and state are one CallSession; its media (peer, captures,
// renderers, devices, the camera/screen swap) are CallMedia; the connect
// limit, recovery, ICE restarts, give-up and pings are CallSupervisor; tones
// and notices go through call_effects. The controller's own code is split:
// webrtc_call_controller.cpp (life cycle), _poll.cpp (the call's signals,
// handed over by the signal pump, and session descriptions) and _peer.cpp
// (peer preparation, connection marking, the candidate queues).
class WebRtcCallController : public QObject {
    Q_OBJECT
public:
    using EngineFactory = std::function<std::unique_ptr<WebRtcEngine>()>;
    using Clock = std::function<QDateTime()>; // UTC
    // Who is signed in, to tell our own signals from the peer's.
    using SelfUserLookup = std::function<std::optional<qint64>()>;

    using Timings = CallTimings;
    static constexpr int kMaxIceRestarts = CallSupervisor::kMaxIceRestarts;
    static constexpr int kLocalIceBatch = 4;
    static constexpr int kLocalIceTries = 2;
    // Rounds of tries a candidate gets when every send fails transiently.
    static constexpr int kLocalIceMaxRounds = 5;
    // Applies of one answer before a refusing engine ends the call.
    static constexpr int kAnswerTries = 2;
    // Remote candidates taken per negotiation (the call's first, and each
    // ICE restart); the rest are passed over. A peer gathers a few dozen
    // (host, reflexive and relay candidates of each interface over UDP and
    // TCP); a service that sends thousands would only keep the agent and
    // the UI busy checking pairs that lead nowhere.
    static constexpr int kMaxRemoteCandidates = 200;

    static constexpr const char *kMicrophoneMissing = CallMedia::kMicrophoneMissing;

    // Without a factory every call fails: the product installs the
    // GStreamer engine, tests the fake. The engine is made on first use.
    // `effects` plays the tones and notices; it must outlive the controller.
    WebRtcCallController(CallSignalingService *signaling, CallEffectRunner &effects, EngineFactory engineFactory = {},
                         QObject *parent = nullptr);
    ~WebRtcCallController() override;

    void setTimings(const Timings &timings);
    void setClock(Clock clock);
    void setSelfUserLookup(SelfUserLookup lookup) { m_selfUser = std::move(lookup); }
    // Where the output volume floor goes; null: nowhere.
    void setWindowHost(WindowHost *window) { m_media->setWindowHost(window); }
    // The engine, made now when it was not yet; null without a factory.
    WebRtcEngine *engine() { return m_media->engine(); }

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
    bool micMuted() const { return m_media->micMuted(); }
    bool speakerOn() const { return m_media->speakerOn(); }
    bool mirrorLocal() const { return m_media->mirrorLocal(); }
    bool screenSharing() const { return m_media->screenSharing(); }
    bool remoteScreenSharing() const { return m_media->remoteScreenSharing(); }
    bool remoteShareIsDesktop() const { return m_media->remoteShareIsDesktop(); }
    std::optional<QString> errorText() const { return m_call.errorText; }
    std::optional<QString> endLabel() const { return m_call.endLabel; }
    bool remoteFirstFrame() const { return m_media->remoteFirstFrame(); }
    bool localFirstFrame() const { return m_media->localFirstFrame(); }
    // The connection dropped and recovery runs: a state of the call
    // (Reconnecting once connected, Recovering when answered but never connected).
    bool reconnecting() const { return callStateReconnecting(m_call.state); }
    int iceRestartAttempts() const { return m_supervisor->restartAttempts(); }
    // Supervision timers still armed (none once a call ended).
    bool supervisionRunning() const { return m_supervisor->running(); }
    std::optional<QDateTime> connectedAt() const { return m_call.connectedAt; }
    // Raised each time both renderers are replaced (every new call and
    // every media teardown); views bound to an older pair rebind.
    int rendererGeneration() const { return m_media->rendererGeneration(); }
    // The far side sends video on an enabled track / and its first picture was painted.
    bool hasRemoteVideo() const { return m_media->hasRemoteVideo(); }
    bool remoteVideoReady() const { return hasRemoteVideo() && remoteFirstFrame(); }
    // The local tile has an enabled camera (or share) track / and its first picture.
    bool hasLocalVideo() const { return m_media->hasLocalVideo(); }
    bool localVideoReady() const { return hasLocalVideo() && localFirstFrame(); }
    // The camera tries of a video call in order, the last one (none) a
    // voice-only capture.
    static QList<std::optional<CaptureSpec>> cameraConstraintSets() { return CallMedia::cameraConstraintSets(); }
    VideoFrameSource *localRenderer() const { return m_media->localRenderer(); }
    VideoFrameSource *remoteRenderer() const { return m_media->remoteRenderer(); }
    PeerConnection *peerConnection() const { return m_media->peer(); }
    // The microphone opened while ringing, not yet taken by the peer.
    bool hasPrewarmedStream() const { return m_media->hasPrewarmedStream(); }
    // How loud the other side's voice arrives, as the engine last measured it.
    std::optional<double> receivedAudioLevel() const { return m_media->receivedAudioLevel(); }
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
    void toggleMute() { m_media->toggleMute(); }
    // Loud mode: a higher output floor and remote gain; the devices are
    // chosen again.
    void toggleSpeaker() { m_media->toggleSpeaker(); }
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
    bool screenShareBusy() const { return m_media->screenShareBusy(); }
    // The pause between releasing a share and reopening the camera. Tests shorten it.
    void setCameraReopenPause(std::chrono::milliseconds pause) { m_media->setCameraReopenPause(pause); }
    // How long each try to reopen the camera may take. Tests shorten it.
    void setCameraReopenLimit(std::chrono::milliseconds limit) { m_media->setCameraReopenLimit(limit); }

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
    bool _current(quint64 generation) const { return generation == m_generation && m_call.state != CallState::Ending; }
    // The same test, kept for a step that finishes later.
    CallMedia::Alive _alive() const;
    // True while the call in hand is still the one of `serial` (placed,
    // presented or reset since: a newer one), whether or not it is ending.
    bool _sameCall(quint64 serial) const { return serial == m_callSerial; }
    // Makes `session` the call in hand.
    void _takeCall(CallSession session);
    // Ends the call for `cause` (a hang-up here, the far end, the connect
    // limit, the give-up); nothing while a hang-up runs.
    QCoro::Task<void> _end(CallEvent cause, bool notifyRemote, QString reason);
    // Media and the supervision of the peer go; both candidate queues empty.
    void _tearDownMedia();
    void _notifyScreenShareSignal(bool active);

    // ---- signals (webrtc_call_controller_poll.cpp) ----
    bool _fromPeer(const CallSignal &signal) const;
    QCoro::Task<void> _handleSignal(CallSignal signal);
    QCoro::Task<void> _handleAnswer(CallSignal signal);
    QCoro::Task<void> _handleIce(CallSignal signal);
    void _handleScreen(const CallSignal &signal);
    QCoro::Task<void> _handleEnd(CallSignal signal);
    QCoro::Task<void> _handleRestartOffer(CallSignal signal);
    // An offer of the running call that keeps its ICE session (the far end
    // adds a share to a voice call), taken in either role.
    QCoro::Task<void> answerRenegotiation(CallSignal signal);
    void _rememberOfferIce(const IceCandidate &candidate);
    // Counts one remote candidate of `callId`; false once the negotiation
    // has had kMaxRemoteCandidates.
    bool _takeRemoteCandidate(const QString &callId);
    // An ICE restart begins a new negotiation: its candidates count afresh.
    void _newNegotiation() { m_remoteIceCount = 0; }

    // ---- peer and connection (webrtc_call_controller_peer.cpp) ----
    QCoro::Task<void> _preparePeer(bool caller, bool ringtoneAlreadyReleased = false);
    // Makes an offer, sets it as the local description and returns its
    // sanitised map; throws if the call went meanwhile.
    QCoro::Task<QJsonObject> _setLocalOffer(PeerConnection *peer, OfferOptions options, quint64 generation);
    // The caller's ICE restart offer (the supervisor decides when).
    QCoro::Task<void> _sendRestartOffer();
    // A new offer on the running session, in either role, when a track
    // needs an m-line it has not got (a share in a voice call).
    QCoro::Task<void> sendRenegotiationOffer();
    void _installPeerHandlers(PeerConnection *peer);
    void _markConnected();
    void _probeConnected() { m_supervisor->probe(); }
    void _applyAnswerClock(std::optional<QDateTime> at);
    QCoro::Task<void> _flushLocalIce();
    // One candidate's tries; false when every try failed.
    QCoro::Task<bool> _sendLocalIce(QJsonObject candidate, quint64 generation);
    QCoro::Task<void> _flushPendingIce();

    CallSignalingService *m_signaling;
    CallEffectRunner &m_effects;
    // The facts and state of the call in hand, set once per call.
    CallSession m_call;
    Timings m_timings;
    Clock m_clock;
    SelfUserLookup m_selfUser;
    // Children of this controller, made by its constructor.
    CallMedia *m_media;
    CallSupervisor *m_supervisor;

    QList<IceCandidate> m_pendingRemoteIce;
    // Every remote candidate of the offer being answered, so another Accept
    // after a failed one gives the new peer the candidates the old one had.
    QList<IceCandidate> m_offerIce;
    QList<QJsonObject> m_pendingLocalIce;
    // Remote candidates taken in this negotiation of the call of m_remoteIceCallId.
    QString m_remoteIceCallId;
    int m_remoteIceCount = 0;
    // Failed rounds per local candidate text.
    QHash<QString, int> m_localIceFailedRounds;
    // Answers the engine refused for the current peer.
    int m_refusedAnswers = 0;
    // Our renegotiation offer waits for its answer; one was asked for while
    // the call could not take it yet.
    bool m_renegotiationPending = false;
    bool m_renegotiationWanted = false;
    // One local candidate flush at a time.
    bool m_flushingLocalIce = false;
    // The caller's candidates wait for the offer's reply, which may rename the call.
    bool m_offerReplyPending = false;
    // Raised when a call starts, is presented, hangs up or is reset: a step
    // that waited drops its result when the call it belongs to is gone.
    quint64 m_generation = 0;
    // Raised only when a new call is made the one in hand (placed,
    // presented, reset): a hang-up or decline that waited touches nothing
    // of a newer call.
    quint64 m_callSerial = 0;
};
