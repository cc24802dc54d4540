// Media of a call: capture and its warm-up, the local tracks, the desktop's
// audio route (devices, output floor, remote gain), mute, speaker, teardown,
// the camera's capture tries and the two video renderers.
#include "call/call_media.h"

#include "platform/audio_devices.h"
#include "platform/one_shot_waiter.h"
#include "platform/window_host.h"
#include "utils/logging.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <array>

using namespace std::chrono_literals;

namespace {
constexpr double kSpeakerGain = 7.0;
constexpr double kNormalGain = 1.8;
constexpr double kSpeakerFloor = 0.55;
constexpr double kNormalFloor = 0.4;
// Each counted from the end of the step before.
constexpr std::array<std::chrono::milliseconds, 3> kGainReassertions{120ms, 450ms, 1200ms};
constexpr std::chrono::milliseconds kRouteRecheck{80};
// A running warm-up is waited for at most 40 x 50 ms.
constexpr int kPrewarmLooks = 40;
constexpr std::chrono::milliseconds kPrewarmLook{50};

QString blockedText(bool video)
{
    return QStringLiteral("Microphone/camera blocked. Enable YurnTesk in System Settings \u2192 Privacy & Security "
                          "\u2192 Microphone")
           + (video ? QStringLiteral(" and Camera") : QString()) + QLatin1Char('.');
}
// A picture counts as painted from 3 x 3 on: smaller is a placeholder.
bool paintable(const QSize &size)
{
    return size.width() > 2 && size.height() > 2;
}

CaptureSpec camera(QSize ideal, QSize max, int fps, int maxFps, bool anySize)
{
    CaptureSpec spec;
    spec.kind = MediaKind::Video;
    spec.origin = CaptureSpec::Origin::Device;
    spec.size = ideal;
    spec.maxSize = max;
    spec.fps = fps;
    spec.maxFps = maxFps;
    spec.anySize = anySize;
    return spec;
}
// Unique in the process: a new call's pair never takes an older number.
int nextRendererGeneration()
{
    static int generation = 0;
    return ++generation;
}
} // namespace

CallMedia::CallMedia(const CallSession &call, EngineAccess engine, QObject *parent)
    : QObject(parent)
    , m_call(call)
    , m_engine(std::move(engine))
    , m_localRenderer(new VideoFrameSource(this))
    , m_remoteRenderer(new VideoFrameSource(this))
    , m_rendererGeneration(nextRendererGeneration())
{
}

CallMedia::~CallMedia()
{
    if (m_peer)
        m_peer->close();
    if (m_localStream)
        m_localStream->stop();
}

QCoro::Task<void> CallMedia::pauseFor(std::chrono::milliseconds ms)
{
    auto state = std::make_shared<OneShotState>();
    QTimer::singleShot(ms, QCoreApplication::instance(), [state] { state->settle(); });
    // A named awaiter: GCC 12 destroys a temporary in a co_await twice.
    OneShotAwaiter paused{state};
    co_await paused;
}

QCoro::Task<LocalMediaStream> CallMedia::getLocalMediaDesktop(bool video)
{
    WebRtcEngine *eng = engine();
    if (!eng)
        throw WebRtcError(QStringLiteral("Calls are not available on this system."));
    CaptureRequest request;
    CaptureSpec audio;
    audio.kind = MediaKind::Audio;
    audio.origin = CaptureSpec::Origin::Device;
    request.audio = audio;
    QString failure;
    bool denied = false;
    try {
        if (video) {
            const QList<std::optional<CaptureSpec>> tries = cameraConstraintSets();
            for (int i = 0; i < tries.size() && tries[i]; ++i) {
                request.video = tries[i];
                try {
                    LocalMediaStream stream = co_await eng->openCapture(request);
                    co_return stream;
                } catch (const WebRtcError &e) {
                    qCInfo(lcCall).noquote() << QStringLiteral("Camera try %1 refused: %2").arg(i + 1).arg(e.message());
                }
            }
            // Every camera try failed: the call goes on with the microphone alone.
            request.video.reset();
        }
        LocalMediaStream stream = co_await eng->openCapture(request);
        co_return stream;
    } catch (const CaptureDeniedError &) {
        denied = true;
    } catch (const WebRtcError &e) {
        failure = e.message();
    }
    if (denied)
        throw CallCaptureError(blockedText(video));
    throw CallCaptureError(failure);
}

QCoro::Task<void> CallMedia::warmUp(Alive alive)
{
    if (ending() || m_warmingMedia || m_prewarmedStream || m_localStream)
        co_return;
    if (m_call.stage() != CallStage::incoming && m_call.stage() != CallStage::outgoing
        && m_call.stage() != CallStage::idle)
        co_return;
    QPointer<CallMedia> self(this);
    m_warmingMedia = true;
    std::optional<LocalMediaStream> stream;
    try {
        stream = co_await getLocalMediaDesktop(m_call.video);
    } catch (...) {
        // A failed warm-up leaves the capture to the peer, which reports it.
    }
    if (!self) {
        stopAndDisposeStream(stream);
        co_return;
    }
    m_warmingMedia = false;
    if (!stream)
        co_return;
    // A warm-up that outlived its call (hung up, reset or replaced, even if
    // the hang-up already finished) must not leave the microphone open.
    const bool stale = !alive() || m_localStream;
    const bool ringing = m_call.stage() == CallStage::incoming || m_call.stage() == CallStage::outgoing;
    if (stale || !ringing || m_prewarmedStream) {
        stopAndDisposeStream(stream);
        co_return;
    }
    m_prewarmedStream = std::move(stream);
}

QCoro::Task<LocalMediaStream> CallMedia::acquireLocalMedia(bool video)
{
    QPointer<CallMedia> self(this);
    for (int i = 0; i < kPrewarmLooks && !m_prewarmedStream && m_warmingMedia; ++i) {
        co_await pauseFor(kPrewarmLook);
        if (!self)
            throw WebRtcError(QStringLiteral("the call ended while it was being set up"));
    }
    if (m_prewarmedStream) {
        // Opening the devices a second time would fail on a busy camera.
        LocalMediaStream stream = std::move(*m_prewarmedStream);
        m_prewarmedStream.reset();
        co_return stream;
    }
    LocalMediaStream fresh = co_await getLocalMediaDesktop(video);
    co_return fresh;
}

void CallMedia::attachLocalTracks(int earlyAudioTransceiver)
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
            bindLocalPreview(track);
        }
    }
}

void CallMedia::dropPrewarmedCapture()
{
    stopAndDisposeStream(m_prewarmedStream);
}

void CallMedia::stopAndDisposeStream(std::optional<LocalMediaStream> &stream)
{
    if (!stream)
        return;
    stream->stop();
    stream.reset();
}

double CallMedia::remoteGain() const
{
    return std::clamp(m_speakerOn ? kSpeakerGain : kNormalGain, 0.0, 10.0);
}

QCoro::Task<void> CallMedia::configureCallAudio()
{
    co_await applyDesktopSpeakerRoute(true);
}

QCoro::Task<void> CallMedia::applyDesktopSpeakerRoute(bool chooseDevices)
{
    if (ending())
        co_return;
    // On this desktop the floor is the call's own playback stream volume.
    if (m_window)
        m_window->ensureCallOutputVolume(m_speakerOn ? kSpeakerFloor : kNormalFloor);
    if (chooseDevices)
        ensureDesktopAudioDevices();
    ensureLocalMicLive();
    ensureRemoteAudioLive();
}

void CallMedia::ensureDesktopAudioDevices()
{
    WebRtcEngine *eng = engine();
    if (!eng)
        return;
    QList<MediaDeviceInfo> devices;
    try {
        devices = eng->enumerateDevices();
    } catch (...) {
        return;
    }
    QList<MediaDeviceInfo> outputs;
    QList<MediaDeviceInfo> inputs;
    for (const MediaDeviceInfo &device : std::as_const(devices)) {
        if (device.deviceId.isEmpty())
            continue;
        if (device.kind == MediaDeviceKind::AudioOutput)
            outputs.append(device);
        else if (device.kind == MediaDeviceKind::AudioInput)
            inputs.append(device);
    }
    try {
        if (const std::optional<MediaDeviceInfo> output = AudioDevices::preferLoudOutput(outputs))
            eng->selectAudioOutput(output->deviceId);
    } catch (...) {
    }
    try {
        if (const std::optional<MediaDeviceInfo> input = AudioDevices::preferInput(inputs))
            eng->selectAudioInput(input->deviceId);
    } catch (...) {
    }
}

void CallMedia::ensureLocalMicLive()
{
    if (!m_localStream)
        return;
    for (const LocalTrackPtr &track : std::as_const(m_localStream->tracks))
        if (track->kind() == MediaKind::Audio)
            track->setEnabled(!m_micMuted);
}

void CallMedia::ensureRemoteAudioLive()
{
    if (!m_peer)
        return;
    // Remote audio plays whether or not a view shows the call.
    const double gain = remoteGain();
    for (RemoteTrack *track : m_peer->remoteTracks()) {
        if (track->kind() != MediaKind::Audio)
            continue;
        track->setEnabled(true);
        track->setVolume(gain);
    }
}

QCoro::Task<void> CallMedia::recoverDesktopCallAudio()
{
    if (ending())
        co_return;
    QPointer<CallMedia> self(this);
    co_await applyDesktopSpeakerRoute(!m_desktopDevicesChosen);
    if (!self)
        co_return;
    m_desktopDevicesChosen = true;
    reassertDesktopRemoteGain();
}

void CallMedia::reassertDesktopRemoteGain()
{
    QPointer<CallMedia> self(this);
    [](QPointer<CallMedia> self) -> QCoro::Task<void> {
        for (const std::chrono::milliseconds wait : kGainReassertions) {
            co_await pauseFor(wait);
            if (!self || self->ending())
                co_return;
            self->ensureRemoteAudioLive();
        }
    }(self);
}

QCoro::Task<void> CallMedia::applyAudioRoute()
{
    QPointer<CallMedia> self(this);
    co_await recoverDesktopCallAudio();
    if (!self || m_audioRecheckScheduled)
        co_return;
    m_audioRecheckScheduled = true;
    [](QPointer<CallMedia> self) -> QCoro::Task<void> {
        co_await pauseFor(kRouteRecheck);
        if (!self || self->ending())
            co_return;
        co_await self->recoverDesktopCallAudio();
    }(self);
}

void CallMedia::audioAfterAnswerApplied(QCoro::Task<void> tonesReleased)
{
    [](QPointer<CallMedia> self, QCoro::Task<void> released) -> QCoro::Task<void> {
        co_await std::move(released);
        if (!self || self->ending())
            co_return;
        co_await self->recoverDesktopCallAudio();
    }(QPointer<CallMedia>(this), std::move(tonesReleased));
}

void CallMedia::audioAfterConnected(QCoro::Task<void> tonesReleased)
{
    [](QPointer<CallMedia> self, QCoro::Task<void> released) -> QCoro::Task<void> {
        co_await std::move(released);
        if (!self || self->ending())
            co_return;
        co_await self->recoverDesktopCallAudio();
        if (!self || self->ending())
            co_return;
        co_await self->applyAudioRoute();
    }(QPointer<CallMedia>(this), std::move(tonesReleased));
}

std::optional<double> CallMedia::receivedAudioLevel() const
{
    return m_peer ? m_peer->receivedAudioLevel() : std::nullopt;
}

void CallMedia::toggleMute()
{
    // Before any stream only the flag flips; the next stream starts muted.
    m_micMuted = !m_micMuted;
    ensureLocalMicLive();
    Q_EMIT changed();
}

void CallMedia::toggleSpeaker()
{
    m_speakerOn = !m_speakerOn;
    // Every toggle chooses the devices again and moves floor and gain.
    applyDesktopSpeakerRoute(true);
    Q_EMIT changed();
}

void CallMedia::tearDown()
{
    // The views first, then every stream, and the peer last.
    clearVideoSurfaces();
    stopAndDisposeStream(m_prewarmedStream);
    dropScreenStream();
    m_remoteScreenSharing = false;
    m_remoteShareIsDesktop = false;
    m_mirrorLocal = true;
    stopAndDisposeStream(m_localStream);
    if (m_peer) {
        m_peer->close();
        // Deleted on a later turn: an operation of it may still be unwinding.
        m_peer.release()->deleteLater();
    }
    m_remoteDescriptionSet = false;
    m_audioRecheckScheduled = false;
    m_desktopDevicesChosen = false;
}

void CallMedia::beginCall()
{
    m_speakerOn = false;
    clearVideoSurfaces();
}

void CallMedia::resetControls()
{
    m_micMuted = false;
    m_speakerOn = false;
    m_screenSharing = false;
    m_remoteScreenSharing = false;
    m_remoteShareIsDesktop = false;
    m_mirrorLocal = true;
}

PeerConnection *CallMedia::createPeer(const PeerConfig &config)
{
    WebRtcEngine *eng = engine();
    if (!eng)
        throw WebRtcError(QStringLiteral("Calls are not available on this system."));
    m_peer = eng->createPeerConnection(config);
    return m_peer.get();
}

bool CallMedia::connectionUp() const
{
    if (!m_peer)
        return false;
    const IceConnectionState ice = m_peer->iceConnectionState();
    return ice == IceConnectionState::Connected || ice == IceConnectionState::Completed
           || m_peer->connectionState() == PeerConnectionState::Connected;
}

quint64 CallMedia::mediaReceived() const
{
    if (!m_peer)
        return 0;
    const RtpCounters counters = m_peer->rtpCounters();
    return counters.audioReceived + counters.videoReceived;
}

void CallMedia::takeLocalStream(LocalMediaStream stream, Alive alive)
{
    m_localStream = std::move(stream);
    ensureLocalMicLive();
    if (!m_desktopDevicesChosen) {
        QTimer::singleShot(0, this, [this, alive = std::move(alive)] {
            if (!alive())
                return;
            ensureDesktopAudioDevices();
            m_desktopDevicesChosen = true;
        });
    }
}

void CallMedia::remoteTrackAdded(RemoteTrack *track)
{
    track->setEnabled(true);
    // The remote renderer shows the other side's frames.
    bindRemoteVideoTrack(track);
    ensureRemoteAudioLive();
    if (m_call.stage() != CallStage::connected)
        applyAudioRoute();
}

void CallMedia::setRemoteShare(bool active, bool desktop)
{
    const bool stopped = m_remoteScreenSharing && !active;
    m_remoteScreenSharing = active;
    m_remoteShareIsDesktop = active && desktop;
    if (stopped) {
        // No frame follows a share that stopped: its last one would stay
        // frozen on screen. A camera's frames bring the video back.
        m_remoteRenderer->clear();
        m_remoteFirstFrame = false;
    }
}

QList<std::optional<CaptureSpec>> CallMedia::cameraConstraintSets()
{
    return {
        // Standard definition first: cheap to encode, enough for a tile.
        camera(QSize(640, 480), QSize(960, 540), 24, 30, false),
        camera(QSize(1280, 720), QSize(1280, 720), 24, 30, false),
        // The front camera at whatever size it gives, then any camera.
        camera(QSize(640, 480), QSize(), 24, 0, true),
        camera(QSize(640, 480), QSize(), 24, 0, true),
        // No camera: the call goes on by voice.
        std::nullopt,
    };
}

bool CallMedia::hasRemoteVideo() const
{
    return m_peer && m_remoteVideoTrack && m_remoteVideoTrack->enabled();
}

bool CallMedia::hasLocalVideo() const
{
    const LocalTrackPtr track = m_localPreviewTrack.lock();
    return track && track->enabled() && !track->stopped();
}

void CallMedia::clearVideoSurfaces()
{
    m_localFirstFrame = false;
    m_remoteFirstFrame = false;
    if (m_remotePaintFallbackTimer)
        m_remotePaintFallbackTimer->stop();
    recycleVideoRenderers();
}

void CallMedia::recycleVideoRenderers()
{
    VideoFrameSource *oldLocal = std::exchange(m_localRenderer, new VideoFrameSource(this));
    VideoFrameSource *oldRemote = std::exchange(m_remoteRenderer, new VideoFrameSource(this));
    // Whatever still feeds the old pair feeds nothing shown: views follow
    // the generation to the new pair.
    for (VideoFrameSource *old : {oldLocal, oldRemote}) {
        disconnect(old, nullptr, this, nullptr);
        old->setParent(nullptr);
    }
    m_localPreviewTrack.reset();
    m_remoteVideoTrack.clear();
    m_rendererGeneration = nextRendererGeneration();
    // The callers (a new call, a teardown) notify once for all they changed.
    // The old pair goes once views had a turn to move to the new one.
    QTimer::singleShot(48, [oldLocal, oldRemote] {
        delete oldLocal;
        delete oldRemote;
    });
}

void CallMedia::bindLocalPreview(const LocalTrackPtr &track)
{
    // The renderer of this moment: a later recycle leaves this binding behind.
    VideoFrameSource *out = m_localRenderer;
    disconnect(m_localPreviewConnection);
    m_localFirstFrame = false;
    out->clear();
    m_localPreviewTrack = track;
    if (track && track->frames()) {
        VideoFrameSource *frames = track->frames();
        m_localPreviewConnection = connect(frames, &VideoFrameSource::frameReady, out, [this, out, frames] {
            if (frames->latest().isNull())
                return;
            out->push(frames->latest());
            if (!m_localFirstFrame && out == m_localRenderer && paintable(out->latest().size)) {
                m_localFirstFrame = true;
                Q_EMIT changed();
            }
        });
    }
    Q_EMIT changed();
}

void CallMedia::bindRemoteVideoTrack(RemoteTrack *track)
{
    if (!track || track->kind() != MediaKind::Video || !track->frames())
        return;
    VideoFrameSource *out = m_remoteRenderer;
    VideoFrameSource *frames = track->frames();
    m_remoteVideoTrack = track;
    m_remoteFirstFrame = false;
    connect(frames, &VideoFrameSource::frameReady, out, [this, out, frames = QPointer<VideoFrameSource>(frames)] {
        if (!frames || frames->latest().isNull())
            return;
        out->push(frames->latest());
        if (!m_remoteFirstFrame && out == m_remoteRenderer && paintable(out->latest().size)) {
            m_remoteFirstFrame = true;
            // A picture the other side added to a voice call (a camera, or
            // a share whose notice is late or never comes) makes it a
            // video call, as a share notice does.
            if (!m_call.video)
                Q_EMIT callVideoChanged(true);
            Q_EMIT changed();
        }
    });
    armRemoteVideoPaintFallback();
    Q_EMIT changed();
}

void CallMedia::armRemoteVideoPaintFallback()
{
    if (!m_remotePaintFallbackTimer) {
        m_remotePaintFallbackTimer = new QTimer(this);
        m_remotePaintFallbackTimer->setSingleShot(true);
        connect(m_remotePaintFallbackTimer, &QTimer::timeout, this, [this] {
            // A video that never reported its first picture is shown anyway.
            if (ending() || !hasRemoteVideo() || m_remoteFirstFrame)
                return;
            m_remoteFirstFrame = true;
            Q_EMIT changed();
        });
    }
    m_remotePaintFallbackTimer->stop();
    if (m_call.video)
        m_remotePaintFallbackTimer->start(m_remotePaintFallback);
}
