// Media of a call: capture, the local tracks, mute, speaker and teardown.
#include "services/webrtc_call_controller.h"

#include "utils/logging.h"

// Opens the microphone and, for a video call, the camera. Throws WebRtcError when there is no
// engine or when the microphone alone cannot be opened.
QCoro::Task<LocalMediaStream> WebRtcCallController::_acquireLocalMedia(bool video)
{
    WebRtcEngine *eng = engine();
    if (!eng)
        throw WebRtcError(QStringLiteral("Calls are not available on this system."));
    CaptureRequest request;
    CaptureSpec audio;
    audio.kind = MediaKind::Audio;
    audio.origin = CaptureSpec::Origin::Device;
    request.audio = audio;
    if (video) {
        CaptureSpec camera;
        camera.kind = MediaKind::Video;
        camera.origin = CaptureSpec::Origin::Device;
        request.video = camera;
    }
    try {
        LocalMediaStream stream = co_await eng->openCapture(request);
        co_return stream;
    } catch (const WebRtcError &) {
        // A voice call has nothing to fall back to. The retry for video stands after the handler
        // because C++ forbids co_await inside a catch block.
        if (!video)
            throw;
    }
    // The camera failed: the call goes on with the microphone alone.
    request.video.reset();
    LocalMediaStream voiceOnly = co_await eng->openCapture(request);
    co_return voiceOnly;
}

void WebRtcCallController::_attachLocalTracks(int earlyAudioTransceiver)
{
    if (!m_peer || !m_localStream)
        return;
    for (const LocalTrackPtr &track : std::as_const(m_localStream->tracks)) {
        if (track->kind() == MediaKind::Audio) {
            // A mute chosen before the track existed takes effect here.
            track->setEnabled(!m_micMuted);
            // A negative index means there is no early transceiver. If replaceTrack() succeeds the
            // track is already placed and must not be added again; otherwise it is added normally.
            if (earlyAudioTransceiver >= 0 && m_peer->replaceTrack(earlyAudioTransceiver, track))
                continue;
            m_peer->addTrack(track);
        } else {
            track->setEnabled(true);
            m_peer->addTrack(track);
        }
    }
}

void WebRtcCallController::_dropPrewarmedCapture()
{
    // Local media is not opened ahead of the peer yet; nothing to dispose.
}

void WebRtcCallController::toggleMute()
{
    m_micMuted = !m_micMuted;
    // Without a stream only the flag changes, and _attachLocalTracks() applies it later.
    if (m_localStream) {
        for (const LocalTrackPtr &track : std::as_const(m_localStream->tracks)) {
            if (track->kind() == MediaKind::Audio)
                track->setEnabled(!m_micMuted);
        }
    }
    _safeNotify();
}

void WebRtcCallController::toggleSpeaker()
{
    m_speakerOn = !m_speakerOn;
    _safeNotify();
}

void WebRtcCallController::_tearDownMedia()
{
    ++m_peerGeneration;
    if (m_peer) {
        // Closed at once, though deletion waits; release() leaves m_peer null, so a repeated
        // teardown skips this block.
        m_peer->close();
        // Deleted on a later turn: an operation of it may still be unwinding.
        m_peer.release()->deleteLater();
    }
    if (m_localStream) {
        m_localStream->stop();
        m_localStream.reset();
    }
    _dropScreenStream();
    // Candidates and flags belong to the peer just closed and must not carry over to the next one.
    m_pendingLocalIce.clear();
    m_pendingRemoteIce.clear();
    m_remoteDescriptionSet = false;
    m_offerReplyPending = false;
    m_remoteFirstFrame = false;
    m_localFirstFrame = false;
    m_remoteRenderer->clear();
    m_localRenderer->clear();
}
