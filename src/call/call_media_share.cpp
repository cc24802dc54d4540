// Sending a screen or a window instead of the camera, on the same sender.
#include "call/call_media.h"

#include "platform/one_shot_waiter.h"
#include "utils/logging.h"

#include <QPointer>
#include <QTimer>

namespace {
// Resumes on the next turn of the event loop; lets a failed step unwind
// before the next one starts.
QCoro::Task<void> nextTurn()
{
    auto state = std::make_shared<OneShotState>();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [state] { state->settle(); }, Qt::QueuedConnection);
    // A named awaiter: GCC 12 destroys a temporary in a co_await twice.
    OneShotAwaiter turn{state};
    co_await turn;
}

// One capture try; a failure is no stream.
QCoro::Task<std::optional<LocalMediaStream>> captureOnce(WebRtcEngine *engine, CaptureRequest request)
{
    try {
        LocalMediaStream stream = co_await engine->openCapture(request);
        co_return stream;
    } catch (const std::exception &) {
    }
    co_return std::nullopt;
}

// The first of a capture and its time limit.
struct CaptureRace {
    std::shared_ptr<OneShotState> done = std::make_shared<OneShotState>();
    std::optional<LocalMediaStream> stream;
};

QCoro::Task<void> captureInto(WebRtcEngine *engine, CaptureRequest request, std::shared_ptr<CaptureRace> race)
{
    std::optional<LocalMediaStream> stream = co_await captureOnce(engine, request);
    if (race->done->settled) {
        // Too late: nobody takes this camera any more.
        if (stream)
            stream->stop();
        co_return;
    }
    race->stream = std::move(stream);
    race->done->settle();
}

// One capture try that gives up after `limit`: a device that never
// answers cannot hold the stop of a share.
QCoro::Task<std::optional<LocalMediaStream>> captureWithin(WebRtcEngine *engine, CaptureRequest request,
                                                           std::chrono::milliseconds limit)
{
    auto race = std::make_shared<CaptureRace>();
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [race] { race->done->settle(); });
    timer.start(limit);
    captureInto(engine, request, race);
    OneShotAwaiter settled{race->done};
    co_await settled;
    std::optional<LocalMediaStream> stream = std::move(race->stream);
    race->stream.reset();
    co_return stream;
}

LocalTrackPtr firstVideo(const LocalMediaStream &stream)
{
    return stream.videoTrack();
}

// Stops and takes out every video track of the stream.
void dropVideoTracks(LocalMediaStream &stream)
{
    const QList<LocalTrackPtr> tracks = stream.tracks;
    for (const LocalTrackPtr &t : tracks) {
        if (t && t->kind() == MediaKind::Video) {
            t->stop();
            stream.tracks.removeAll(t);
        }
    }
}
} // namespace

int CallMedia::videoSender() const
{
    if (!m_peer)
        return -1;
    const QList<TransceiverInfo> all = m_peer->transceivers();
    for (const TransceiverInfo &t : all)
        if (t.kind == MediaKind::Video && t.hasTrack)
            return t.id;
    // Only a video sender can take a video track.
    for (const TransceiverInfo &t : all)
        if (t.kind == MediaKind::Video && !t.hasTrack)
            return t.id;
    return -1;
}

void CallMedia::dropScreenStream()
{
    if (m_screenStream) {
        m_screenStream->stop();
        m_screenStream.reset();
    }
    m_screenSharing = false;
}

QCoro::Task<void> CallMedia::startScreenShare(std::optional<QString> sourceId, Alive alive)
{
    const CallStage phase = m_call.stage();
    const bool live = phase == CallStage::connected || phase == CallStage::connecting || phase == CallStage::outgoing;
    if (!m_peer || m_screenShareBusy || m_screenSharing || !live)
        co_return;
    WebRtcEngine *eng = engine();
    if (!eng)
        co_return;
    QPointer<CallMedia> self(this);
    m_screenShareBusy = true;
    std::optional<LocalMediaStream> captured;
    try {
        CaptureRequest request;
        request.video = CaptureSpec::screenShare(sourceId.value_or(QString()));
        captured = co_await eng->openCapture(request);
        if (!self)
            co_return;
        if (!alive() || !m_peer)
            throw WebRtcError(QStringLiteral("the call ended during the capture"));
        LocalTrackPtr track = firstVideo(*captured);
        if (!track)
            throw WebRtcError(QStringLiteral("the capture has no video"));
        track->setEnabled(true);
        const int sender = videoSender();
        const bool placed = sender >= 0 ? m_peer->replaceTrack(sender, track) : m_peer->addTrack(track) >= 0;
        if (!placed)
            throw WebRtcError(QStringLiteral("the share could not be sent"));
        m_cameraBeforeShare = m_localStream && m_localStream->videoTrack();
        m_videoBeforeShare = m_call.video;
        if (m_localStream)
            dropVideoTracks(*m_localStream);
        // The local tile shows what is shared.
        bindLocalPreview(track);
        m_screenStream = std::move(captured);
        captured.reset();
        m_screenSharing = true;
        Q_EMIT callVideoChanged(true);
        m_mirrorBeforeShare = m_mirrorLocal;
        Q_EMIT changed();
        Q_EMIT shareChanged(true);
    } catch (const std::exception &e) {
        qCInfo(lcCall) << "screen share not started:" << e.what();
    }
    // A capture that did not become the share is let go.
    if (captured)
        captured->stop();
    if (!self)
        co_return;
    co_await nextTurn();
    if (self)
        m_screenShareBusy = false;
}

QCoro::Task<void> CallMedia::stopScreenShare(Alive alive)
{
    if ((!m_screenSharing && !m_screenStream) || m_screenShareBusy)
        co_return;
    QPointer<CallMedia> self(this);
    m_screenShareBusy = true;
    const bool mirror = m_mirrorBeforeShare;
    // Put back what the share replaced: a call that sent no camera before
    // goes on without one.
    const bool reopen = m_cameraBeforeShare;
    std::optional<LocalMediaStream> screen = std::exchange(m_screenStream, std::nullopt);
    m_screenSharing = false;
    Q_EMIT changed();
    Q_EMIT shareChanged(false);
    if (screen)
        screen->stop();
    co_await nextTurn();
    if (!self)
        co_return;
    if (!reopen) {
        const int sender = videoSender();
        if (m_peer && sender >= 0)
            m_peer->replaceTrack(sender, nullptr);
        bindLocalPreview(nullptr);
        Q_EMIT callVideoChanged(m_videoBeforeShare);
        m_mirrorLocal = mirror;
        m_screenShareBusy = false;
        Q_EMIT changed();
        co_return;
    }
    co_await pauseFor(m_cameraReopenPause);
    if (!self)
        co_return;
    try {
        std::optional<LocalMediaStream> camera = co_await reopenCamera();
        if (!self)
            co_return;
        if (!alive()) {
            if (camera)
                camera->stop();
            throw WebRtcError(QStringLiteral("the call ended during the camera reopen"));
        }
        LocalTrackPtr track = camera ? firstVideo(*camera) : nullptr;
        if (track)
            track->setEnabled(true);
        if (m_peer) {
            const int sender = videoSender();
            if (sender >= 0)
                m_peer->replaceTrack(sender, track);
            else if (track)
                m_peer->addTrack(track);
        }
        if (m_localStream) {
            dropVideoTracks(*m_localStream);
            if (track)
                m_localStream->tracks.append(track);
        } else if (camera && track) {
            m_localStream = std::move(camera);
            camera.reset();
        }
        // The camera's other tracks (none today) are let go; the video track
        // lives on in the call's own stream.
        if (camera) {
            camera->tracks.removeAll(track);
            camera->stop();
        }
        bindLocalPreview(track);
        Q_EMIT callVideoChanged(true);
        m_mirrorLocal = mirror;
        Q_EMIT changed();
    } catch (const std::exception &e) {
        qCInfo(lcCall) << "camera not reopened after the share:" << e.what();
        m_screenSharing = false;
        m_mirrorLocal = mirror;
        Q_EMIT changed();
    }
    m_screenShareBusy = false;
}

QCoro::Task<std::optional<LocalMediaStream>> CallMedia::reopenCamera()
{
    WebRtcEngine *eng = engine();
    if (!eng)
        co_return std::nullopt;
    QPointer<CallMedia> self(this);
    for (int attempt = 0; attempt < 3; ++attempt) {
        CaptureSpec camera;
        camera.kind = MediaKind::Video;
        camera.origin = CaptureSpec::Origin::Device;
        if (attempt == 0) {
            camera.size = QSize(640, 480);
            camera.fps = 15;
        }
        CaptureRequest request;
        request.video = camera;
        std::optional<LocalMediaStream> stream = co_await captureWithin(eng, request, m_cameraReopenLimit);
        if (!self) {
            if (stream)
                stream->stop();
            co_return std::nullopt;
        }
        if (stream && stream->videoTrack())
            co_return stream;
        if (stream)
            stream->stop();
    }
    co_return std::nullopt;
}
