#pragma once

#include "call/call_session.h"
#include "platform/webrtc_engine.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// A capture the user has to see to (a microphone or camera missing, blocked
// or busy): its text is said as it is.
class CallCaptureError : public WebRtcError {
public:
    using WebRtcError::WebRtcError;
};
class QTimer;
class WindowHost;

// The media of one call, over the process's engine: the peer connection and
// whether its remote description is applied, the captures (the microphone
// opened while ringing, the camera, a shared screen), the two renderers, the
// desktop's audio devices and route, mute, speaker and the camera/screen
// swap. It lives as long as its call; the renderers' generation rises
// across every pair made in the process, so views bound to an older pair
// rebind.
//
// It reads its call's facts (its state and video flag) and changes none of
// them: a change of the call's video flag and the start or end of our share
// go out as signals for the call to apply.
class CallMedia : public QObject {
    Q_OBJECT
public:
    // The process's engine, made on first use; null without one.
    using EngineAccess = std::function<WebRtcEngine *()>;
    // Whether the call an operation started for is still the one in hand.
    using Alive = std::function<bool()>;

    static constexpr const char *kMicrophoneMissing =
        "Microphone not available. Enable YurnTesk in System Settings \u2192 Privacy & Security \u2192 Microphone.";

    // `call` is the facts of the call that owns the media.
    CallMedia(const CallSession &call, EngineAccess engine, QObject *parent = nullptr);
    ~CallMedia() override;

    WebRtcEngine *engine() const { return m_engine ? m_engine() : nullptr; }
    // Where the output volume floor goes; null: nowhere.
    void setWindowHost(WindowHost *window) { m_window = window; }
    void setRemotePaintFallback(std::chrono::milliseconds wait) { m_remotePaintFallback = wait; }
    void setCameraReopenPause(std::chrono::milliseconds pause) { m_cameraReopenPause = pause; }
    void setCameraReopenLimit(std::chrono::milliseconds limit) { m_cameraReopenLimit = limit; }

    PeerConnection *peer() const { return m_peer.get(); }
    // ICE reports connected or completed, or the peer reports connected.
    bool connectionUp() const;
    // The packets of the other side's media received so far (0: no peer).
    quint64 mediaReceived() const;
    // The remote description of the current negotiation is applied.
    bool remoteDescriptionSet() const { return m_remoteDescriptionSet; }
    void setRemoteDescriptionSet(bool set) { m_remoteDescriptionSet = set; }
    bool hasLocalStream() const { return m_localStream.has_value(); }
    bool hasPrewarmedStream() const { return m_prewarmedStream.has_value(); }
    std::optional<double> receivedAudioLevel() const;

    bool micMuted() const { return m_micMuted; }
    bool speakerOn() const { return m_speakerOn; }
    bool mirrorLocal() const { return m_mirrorLocal; }
    bool screenSharing() const { return m_screenSharing; }
    bool screenShareBusy() const { return m_screenShareBusy; }
    bool remoteScreenSharing() const { return m_remoteScreenSharing; }
    bool remoteShareIsDesktop() const { return m_remoteShareIsDesktop; }
    bool remoteFirstFrame() const { return m_remoteFirstFrame; }
    bool localFirstFrame() const { return m_localFirstFrame; }
    int rendererGeneration() const { return m_rendererGeneration; }
    VideoFrameSource *localRenderer() const { return m_localRenderer; }
    VideoFrameSource *remoteRenderer() const { return m_remoteRenderer; }
    bool hasRemoteVideo() const;
    bool hasLocalVideo() const;
    // The camera tries of a video call in order, the last one (none) a
    // voice-only capture.
    static QList<std::optional<CaptureSpec>> cameraConstraintSets();

    // ---- life cycle ----
    // A call is placed or presented: the speaker off, no picture of an
    // earlier call left on a view.
    void beginCall();
    void resetSpeaker() { m_speakerOn = false; }
    // A call forgotten: mute, speaker and shares off, the preview mirrored.
    void resetControls();
    // Closes the peer, stops every capture, clears the views and forgets the
    // remote description and the audio choices made for this peer.
    void tearDown();
    void dropPrewarmedCapture();

    // ---- capture and peer ----
    // Opens the microphone (and camera) while the call still rings, kept
    // until the peer takes it.
    QCoro::Task<void> warmUp(Alive alive);
    // The warmed stream if there is one (waiting a little for a running
    // warm-up), else a fresh capture.
    QCoro::Task<LocalMediaStream> acquireLocalMedia(bool video);
    // A new peer on the engine (which must exist).
    PeerConnection *createPeer(const PeerConfig &config);
    // The call's own capture: its microphone follows mute, the devices are
    // chosen once on the next turn while `alive` holds.
    void takeLocalStream(LocalMediaStream stream, Alive alive);
    void attachLocalTracks(int earlyAudioTransceiver);
    // The other side's track: video to the remote renderer, audio played.
    void remoteTrackAdded(RemoteTrack *track);
    // The other side started or stopped sharing its screen.
    void setRemoteShare(bool active, bool desktop);

    // ---- audio ----
    QCoro::Task<void> configureCallAudio();
    QCoro::Task<void> applyAudioRoute();
    // Detached audio steps: once the caller applied the answer, and once
    // connected, each after the tones gave the output up (`tonesReleased`).
    void audioAfterAnswerApplied(QCoro::Task<void> tonesReleased);
    void audioAfterConnected(QCoro::Task<void> tonesReleased);
    // The microphone's tracks send silence while muted.
    void toggleMute();
    // Loud mode: a higher output floor and remote gain; the devices are
    // chosen again.
    void toggleSpeaker();

    // ---- screen share (call_media_share.cpp) ----
    // See WebRtcCallController::startScreenShare.
    QCoro::Task<void> startScreenShare(std::optional<QString> sourceId, Alive alive);
    QCoro::Task<void> stopScreenShare(Alive alive);

Q_SIGNALS:
    void changed();
    // What the call's video flag becomes (a share started or stopped).
    void callVideoChanged(bool video);
    // Our share started or stopped: the other side is told.
    void shareChanged(bool active);

private:
    bool ending() const { return m_call.state == CallState::Ending; }
    // Resumes after `ms` on the event loop, whatever happens to this object.
    static QCoro::Task<void> pauseFor(std::chrono::milliseconds ms);
    QCoro::Task<LocalMediaStream> getLocalMediaDesktop(bool video);
    QCoro::Task<void> applyDesktopSpeakerRoute(bool chooseDevices);
    void ensureDesktopAudioDevices();
    void ensureLocalMicLive();
    void ensureRemoteAudioLive();
    QCoro::Task<void> recoverDesktopCallAudio();
    void reassertDesktopRemoteGain();
    double remoteGain() const;
    static void stopAndDisposeStream(std::optional<LocalMediaStream> &stream);

    // Both first-frame flags cleared and both renderers replaced.
    void clearVideoSurfaces();
    void recycleVideoRenderers();
    // The local renderer shows the track's frames (none: nothing).
    void bindLocalPreview(const LocalTrackPtr &track);
    void bindRemoteVideoTrack(RemoteTrack *track);
    void armRemoteVideoPaintFallback();

    // The transceiver that carries video: the one with a video track, else
    // the first video one without a track; -1 without a peer or one.
    int videoSender() const;
    // The camera again after a share: three tries.
    QCoro::Task<std::optional<LocalMediaStream>> reopenCamera();
    void dropScreenStream();

    const CallSession &m_call;
    EngineAccess m_engine;
    WindowHost *m_window = nullptr;

    std::unique_ptr<PeerConnection> m_peer;
    bool m_remoteDescriptionSet = false;
    std::optional<LocalMediaStream> m_localStream;
    std::optional<LocalMediaStream> m_prewarmedStream;
    bool m_warmingMedia = false;
    // Per peer: devices chosen, the route's one re-check started.
    bool m_desktopDevicesChosen = false;
    bool m_audioRecheckScheduled = false;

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
    // Each camera reopen try after a share; a capture that comes later is let go.
    std::chrono::milliseconds m_cameraReopenLimit{8000};

    VideoFrameSource *m_localRenderer;
    VideoFrameSource *m_remoteRenderer;
    int m_rendererGeneration = 0;
    bool m_remoteFirstFrame = false;
    bool m_localFirstFrame = false;
    std::weak_ptr<LocalTrack> m_localPreviewTrack;
    QMetaObject::Connection m_localPreviewConnection;
    QTimer *m_remotePaintFallbackTimer = nullptr;
    std::chrono::milliseconds m_remotePaintFallback{900};
    // The far video the remote renderer shows, once bound.
    QPointer<RemoteTrack> m_remoteVideoTrack;
};
