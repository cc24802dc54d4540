// Media of a call: capture and its warm-up, the local tracks, the desktop's
// audio route (devices, output floor, remote gain), mute, speaker and teardown.
#include "call/webrtc_call_controller.h"

#include "call/call_effects.h"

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
// The gains go to each remote audio track, the floors to the call's playback stream through the
// window host. The speaker switch picks one of each.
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

// Suspends the awaiting coroutine on a timer bound to the application object, so the wait still
// finishes when the controller is destroyed meanwhile. Callers therefore have to test their
// QPointer after each pause before touching a member.
QCoro::Task<void> pause(std::chrono::milliseconds ms)
{
    auto state = std::make_shared<OneShotState>();
    QTimer::singleShot(ms, QCoreApplication::instance(), [state] { state->settle(); });
    co_await OneShotAwaiter{state};
}

bool isPermissionDenial(const QString &text)
{
    // The match is a case-sensitive search in the error's message.
    for (const char *word : {"NotAllowedError", "PermissionDenied", "NotAllowed"})
        if (text.contains(QLatin1String(word)))
            return true;
    return false;
}

QString blockedText(bool video)
{
    return QStringLiteral("Microphone/camera blocked. Enable YurnTesk in System Settings \u2192 Privacy & Security "
                          "\u2192 Microphone")
        + (video ? QStringLiteral(" and Camera") : QString()) + QLatin1Char('.');
}
} // namespace

// Opens the microphone and, for video, tries the camera constraint sets in order until one opens.
// A camera that refuses them all costs only the picture; the call fails only when the microphone
// alone cannot be opened either. Permission denials are reworded for the user, other engine errors
// keep their message.
QCoro::Task<LocalMediaStream> WebRtcCallController::_getLocalMediaDesktop(bool video)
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
    try {
        if (video) {
            const QList<std::optional<CaptureSpec>> tries = cameraConstraintSets();
            // An empty entry ends the tries, even when more follow it. If the first set is refused
            // and the second opens, the stream of the second is returned and the rest are not
            // tried.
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
        // Reached by voice calls and by video calls without a usable camera; the request holds
        // audio only in both cases.
        LocalMediaStream stream = co_await eng->openCapture(request);
        co_return stream;
    } catch (const WebRtcError &e) {
        failure = e.message();
    }
    if (isPermissionDenial(failure))
        throw WebRtcError(blockedText(video));
    throw WebRtcError(failure);
}

// Opens the devices while the call is still ringing or starting and parks the stream in
// m_prewarmedStream, where _acquireLocalMedia picks it up. m_warmingMedia keeps a second warm-up
// from starting and tells _acquireLocalMedia that one is worth waiting for.
QCoro::Task<void> WebRtcCallController::_warmLocalMediaInBackground()
{
    if (m_hangingUp || m_warmingMedia || m_prewarmedStream || m_localStream)
        co_return;
    if (phase() != CallPhase::incoming && phase() != CallPhase::outgoing && phase() != CallPhase::idle)
        co_return;
    QPointer<WebRtcCallController> self(this);
    // Remembered before the await, since the phase alone cannot tell this call from a newer one
    // that is also ringing.
    const quint64 generation = m_generation;
    m_warmingMedia = true;
    std::optional<LocalMediaStream> stream;
    try {
        stream = co_await _getLocalMediaDesktop(m_call.video);
    } catch (...) {
        // A failed warm-up leaves the capture to the peer, which reports it.
    }
    if (!self) {
        _stopAndDisposeStream(stream);
        co_return;
    }
    // Lowered on failure too, or _acquireLocalMedia would wait out its full limit for a stream
    // that is not coming.
    m_warmingMedia = false;
    if (!stream)
        co_return;
    // A warm-up that outlived its call (hung up, reset or replaced, even if
    // the hang-up already finished) must not leave the microphone open.
    const bool stale = m_hangingUp || m_localStream || generation != m_generation;
    // An idle phase is enough to begin a warm-up, but on completion it counts only while an
    // outgoing call is being started.
    const bool ringing = phase() == CallPhase::incoming || phase() == CallPhase::outgoing || m_startingOutgoing;
    if (stale || !ringing || m_prewarmedStream) {
        _stopAndDisposeStream(stream);
        co_return;
    }
    m_prewarmedStream = std::move(stream);
}

QCoro::Task<LocalMediaStream> WebRtcCallController::_acquireLocalMedia(bool video)
{
    QPointer<WebRtcCallController> self(this);
    // Waits up to 40 x 50 ms = 2 s. The loop ends early when the stream is there or the warm-up
    // has failed; after the limit the devices are opened afresh.
    for (int i = 0; i < kPrewarmLooks && !m_prewarmedStream && m_warmingMedia; ++i) {
        co_await pause(kPrewarmLook);
        if (!self)
            throw WebRtcError(QStringLiteral("the call ended while it was being set up"));
    }
    if (m_prewarmedStream) {
        // Opening the devices a second time would fail on a busy camera.
        LocalMediaStream stream = std::move(*m_prewarmedStream);
        // A moved-from optional still counts as filled, so without the reset the next caller would
        // be handed the emptied stream.
        m_prewarmedStream.reset();
        co_return stream;
    }
    LocalMediaStream fresh = co_await _getLocalMediaDesktop(video);
    co_return fresh;
}

void WebRtcCallController::_attachLocalTracks(int earlyAudioTransceiver)
{
    if (!m_peer || !m_localStream)
        return;
    for (const LocalTrackPtr &track : std::as_const(m_localStream->tracks)) {
        if (track->kind() == MediaKind::Audio) {
            // Mute is applied before the track reaches the peer, so a muted microphone does not
            // start out sending.
            track->setEnabled(!m_micMuted);
            // An index of 0 or more names the audio transceiver already offered by the early
            // offer. Putting the track there needs no second audio line; when there is none (-1)
            // or the peer refuses, the track is added the ordinary way.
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

void WebRtcCallController::_dropPrewarmedCapture()
{
    _stopAndDisposeStream(m_prewarmedStream);
}

// Empties the caller's own optional, so a second call on the same stream does nothing.
void WebRtcCallController::_stopAndDisposeStream(std::optional<LocalMediaStream> &stream)
{
    if (!stream)
        return;
    stream->stop();
    stream.reset();
}

double WebRtcCallController::_remoteGain() const
{
    // Both gains, 7.0 and 1.8, lie inside the range; the clamp matters only when the constants
    // change.
    return std::clamp(m_speakerOn ? kSpeakerGain : kNormalGain, 0.0, 10.0);
}

QCoro::Task<void> WebRtcCallController::_configureNativeCallAudio()
{
    co_await _applyDesktopSpeakerRoute(true);
}

// Nothing in the body suspends, so toggleSpeaker, which does not await it, still has everything
// applied on return. A co_await added here would need a check that the controller is still alive
// before the next member is used. Microphone and remote tracks are set last, after any change of
// device.
QCoro::Task<void> WebRtcCallController::_applyDesktopSpeakerRoute(bool chooseDevices)
{
    if (m_hangingUp)
        co_return;
    // On this desktop the floor is the call's own playback stream volume.
    if (m_window)
        m_window->ensureCallOutputVolume(m_speakerOn ? kSpeakerFloor : kNormalFloor);
    if (chooseDevices)
        _ensureDesktopAudioDevices();
    _ensureLocalMicLive();
    _ensureRemoteAudioLive();
}

void WebRtcCallController::_ensureDesktopAudioDevices()
{
    WebRtcEngine *eng = engine();
    if (!eng)
        return;
    QList<MediaDeviceInfo> devices;
    try {
        devices = eng->enumerateDevices();
    } catch (...) {
        // Without a device list the current devices stay in use and the call goes on.
        return;
    }
    QList<MediaDeviceInfo> outputs;
    QList<MediaDeviceInfo> inputs;
    for (const MediaDeviceInfo &device : std::as_const(devices)) {
        // Devices are selected by id, so one without an id cannot be chosen.
        if (device.deviceId.isEmpty())
            continue;
        if (device.kind == MediaDeviceKind::AudioOutput)
            outputs.append(device);
        else if (device.kind == MediaDeviceKind::AudioInput)
            inputs.append(device);
    }
    // Output and input have a try block each, so a failure to select one does not keep the other
    // from being selected.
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

void WebRtcCallController::_ensureLocalMicLive()
{
    if (!m_localStream)
        return;
    for (const LocalTrackPtr &track : std::as_const(m_localStream->tracks))
        if (track->kind() == MediaKind::Audio)
            track->setEnabled(!m_micMuted);
}

void WebRtcCallController::_ensureRemoteAudioLive()
{
    if (!m_peer)
        return;
    // Remote audio plays whether or not a view shows the call.
    const double gain = _remoteGain();
    // Volume and enabled state are set from scratch each time, so repeating this is harmless; the
    // route code relies on that when it reasserts the gain.
    for (RemoteTrack *track : m_peer->remoteTracks()) {
        if (track->kind() != MediaKind::Audio)
            continue;
        track->setEnabled(true);
        track->setVolume(gain);
    }
}

QCoro::Task<void> WebRtcCallController::_recoverDesktopCallAudio()
{
    if (m_hangingUp)
        co_return;
    QPointer<WebRtcCallController> self(this);
    // Devices are chosen only on the first run after a teardown. Later runs restore floor, mute
    // and gain but leave the selected devices alone.
    co_await _applyDesktopSpeakerRoute(!m_desktopDevicesChosen);
    if (!self)
        co_return;
    m_desktopDevicesChosen = true;
    _reassertDesktopRemoteGain();
}

void WebRtcCallController::_reassertDesktopRemoteGain()
{
    QPointer<WebRtcCallController> self(this);
    // The pointer is passed as an argument because the closure dies at the end of this statement.
    // Arguments are copied into the coroutine's frame, whereas a capture would dangle after the
    // first suspension.
    [](QPointer<WebRtcCallController> self) -> QCoro::Task<void> {
        // The waits add up, so the gain is set again about 120, 570 and 1770 ms after the start.
        for (const std::chrono::milliseconds wait : kGainReassertions) {
            co_await pause(wait);
            if (!self || self->m_hangingUp)
                co_return;
            self->_ensureRemoteAudioLive();
        }
    }(self);
}

QCoro::Task<void> WebRtcCallController::_applyAudioRoute()
{
    QPointer<WebRtcCallController> self(this);
    co_await _recoverDesktopCallAudio();
    if (!self || m_audioRecheckScheduled)
        co_return;
    // The flag stays up until _tearDownMedia lowers it, so one peer gets a single recheck however
    // often the route is applied.
    m_audioRecheckScheduled = true;
    [](QPointer<WebRtcCallController> self) -> QCoro::Task<void> {
        co_await pause(kRouteRecheck);
        if (!self || self->m_hangingUp)
            co_return;
        co_await self->_recoverDesktopCallAudio();
    }(self);
}

void WebRtcCallController::_audioAfterAnswerApplied()
{
    [](QPointer<WebRtcCallController> self) -> QCoro::Task<void> {
        // The tones are released before the route is set up; the call may end during that wait,
        // hence the check after it.
        co_await CallEffectRunner::releaseTonesForMedia();
        if (!self || self->m_hangingUp)
            co_return;
        co_await self->_recoverDesktopCallAudio();
    }(QPointer<WebRtcCallController>(this));
}

void WebRtcCallController::_audioAfterConnected()
{
    [](QPointer<WebRtcCallController> self) -> QCoro::Task<void> {
        co_await CallEffectRunner::releaseTonesForMedia();
        if (!self || self->m_hangingUp)
            co_return;
        co_await self->_recoverDesktopCallAudio();
        if (!self || self->m_hangingUp)
            co_return;
        // This runs the recovery a second time and, if none was scheduled yet for this peer, once
        // more 80 ms later. Each run starts its own series of gain reassertions.
        co_await self->_applyAudioRoute();
    }(QPointer<WebRtcCallController>(this));
}

std::optional<double> WebRtcCallController::receivedAudioLevel() const
{
    return m_peer ? m_peer->receivedAudioLevel() : std::nullopt;
}

void WebRtcCallController::toggleMute()
{
    // Before any stream only the flag flips; the next stream starts muted.
    m_micMuted = !m_micMuted;
    // Applies the flag to the audio tracks already open. The tracks stay attached to the peer, so
    // muting needs no renegotiation.
    _ensureLocalMicLive();
    _safeNotify();
}

void WebRtcCallController::toggleSpeaker()
{
    m_speakerOn = !m_speakerOn;
    // Every toggle chooses the devices again and moves floor and gain.
    _applyDesktopSpeakerRoute(true);
    _safeNotify();
}

// Leaves the mute and speaker flags alone, so choices made before the media exist survive the
// teardown that _preparePeer may do first.
void WebRtcCallController::_tearDownMedia()
{
    // Timers first, so nothing they start meets a half-gone call; then the
    // views, every stream, and the peer last.
    _stopPing();
    _clearIceRecovery();
    // No picture of this peer stays on a view.
    _clearVideoSurfaces();
    _stopAndDisposeStream(m_prewarmedStream);
    _dropScreenStream();
    m_remoteScreenSharing = false;
    m_remoteShareIsDesktop = false;
    m_mirrorLocal = true;
    _stopAndDisposeStream(m_localStream);
    // Raised before the peer is closed, so state changes it reports while closing fail the
    // generation test in its handlers and cannot start a recovery.
    ++m_peerGeneration;
    if (m_peer) {
        m_peer->close();
        // Deleted on a later turn: an operation of it may still be unwinding.
        m_peer.release()->deleteLater();
    }
    // The queued candidates and the negotiation state below belong to the closed peer; kept, they
    // would be applied to the next one.
    m_pendingLocalIce.clear();
    m_localIceFailedRounds.clear();
    m_pendingRemoteIce.clear();
    m_remoteDescriptionSet = false;
    m_refusedAnswers = 0;
    m_offerReplyPending = false;
    // Lowering both flags lets the next peer choose its devices and schedule its recheck anew.
    m_audioRecheckScheduled = false;
    m_desktopDevicesChosen = false;
    m_iceRestartAttempts = 0;
}
