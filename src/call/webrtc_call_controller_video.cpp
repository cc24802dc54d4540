// The camera's capture tries and the two video renderers of a call.
#include "call/webrtc_call_controller.h"

#include "utils/logging.h"

#include <QPointer>
#include <QTimer>

namespace {
// A picture counts as painted from 3 x 3 on: smaller is a placeholder.
bool paintable(const QSize &size) { return size.width() > 2 && size.height() > 2; }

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
} // namespace

QList<std::optional<CaptureSpec>> WebRtcCallController::cameraConstraintSets()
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

bool WebRtcCallController::hasRemoteVideo() const
{
    return m_peer && m_remoteVideoTrack && m_remoteVideoTrack->enabled();
}

bool WebRtcCallController::hasLocalVideo() const
{
    const LocalTrackPtr track = m_localPreviewTrack.lock();
    return track && track->enabled() && !track->stopped();
}

void WebRtcCallController::_clearVideoSurfaces()
{
    m_localFirstFrame = false;
    m_remoteFirstFrame = false;
    if (m_remotePaintFallbackTimer)
        m_remotePaintFallbackTimer->stop();
    _recycleVideoRenderers();
}

void WebRtcCallController::_recycleVideoRenderers()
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
    ++m_rendererGeneration;
    // The callers (a new call, a teardown) notify once for all they changed.
    // The old pair goes once views had a turn to move to the new one.
    QTimer::singleShot(48, [oldLocal, oldRemote] {
        delete oldLocal;
        delete oldRemote;
    });
}

void WebRtcCallController::_bindLocalPreview(const LocalTrackPtr &track)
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
                _safeNotify();
            }
        });
    }
    _safeNotify();
}

void WebRtcCallController::_bindRemoteVideoTrack(RemoteTrack *track)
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
            _safeNotify();
        }
    });
    _armRemoteVideoPaintFallback();
    _safeNotify();
}

void WebRtcCallController::_armRemoteVideoPaintFallback()
{
    if (!m_remotePaintFallbackTimer) {
        m_remotePaintFallbackTimer = new QTimer(this);
        m_remotePaintFallbackTimer->setSingleShot(true);
        connect(m_remotePaintFallbackTimer, &QTimer::timeout, this, [this] {
            // A video that never reported its first picture is shown anyway.
            if (m_hangingUp || !hasRemoteVideo() || m_remoteFirstFrame)
                return;
            m_remoteFirstFrame = true;
            _safeNotify();
        });
    }
    m_remotePaintFallbackTimer->stop();
    if (m_call.video)
        m_remotePaintFallbackTimer->start(m_timings.remotePaintFallback);
}
