/*
 * Holds the engine-independent part of calls: words for the state enums, ICE server parsing, the
 * latest-frame holder, the base behaviour of local and remote tracks, and the reading of time
 * stamps drawn into test frames. A video track of either side creates its own frame source, and
 * each push there replaces the stored frame before signalling the painters. Track setters store
 * the new state first and signal only on a real change, so slots read current values and repeated
 * calls stay silent.
 */
#include "platform/webrtc_engine.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <ctime>

QString toString(TransceiverDirection direction)
{
    switch (direction) {
    case TransceiverDirection::SendRecv: return QStringLiteral("sendrecv");
    case TransceiverDirection::SendOnly: return QStringLiteral("sendonly");
    case TransceiverDirection::RecvOnly: return QStringLiteral("recvonly");
    case TransceiverDirection::Inactive: return QStringLiteral("inactive");
    }
    // Reached only by a value outside the enum. With no default case, compilers can warn when a
    // new enumerator lacks its word.
    return {};
}

QString toString(PeerConnectionState state)
{
    switch (state) {
    case PeerConnectionState::New: return QStringLiteral("new");
    case PeerConnectionState::Connecting: return QStringLiteral("connecting");
    case PeerConnectionState::Connected: return QStringLiteral("connected");
    case PeerConnectionState::Disconnected: return QStringLiteral("disconnected");
    case PeerConnectionState::Failed: return QStringLiteral("failed");
    case PeerConnectionState::Closed: return QStringLiteral("closed");
    }
    return {};
}

QString toString(IceConnectionState state)
{
    switch (state) {
    case IceConnectionState::New: return QStringLiteral("new");
    case IceConnectionState::Checking: return QStringLiteral("checking");
    case IceConnectionState::Connected: return QStringLiteral("connected");
    case IceConnectionState::Completed: return QStringLiteral("completed");
    case IceConnectionState::Failed: return QStringLiteral("failed");
    case IceConnectionState::Disconnected: return QStringLiteral("disconnected");
    case IceConnectionState::Closed: return QStringLiteral("closed");
    }
    return {};
}

IceServer IceServer::fromJson(const QJsonObject &json)
{
    IceServer server;
    QJsonValue urls = json.value(QLatin1String("urls"));
    // The singular key is a fallback for a missing or null "urls" only; an empty list there stays
    // empty and does not fall back.
    if (urls.isUndefined() || urls.isNull())
        urls = json.value(QLatin1String("url"));
    if (urls.isString())
        server.urls.append(urls.toString());
    else
        for (const QJsonValue &url : urls.toArray())
            if (url.isString())
                server.urls.append(url.toString());
    server.username = json.value(QLatin1String("username")).toString();
    server.credential = json.value(QLatin1String("credential")).toString();
    return server;
}

void VideoFrameSource::push(VideoFrame frame)
{
    m_latest = std::move(frame);
    // Counted before the signal, so a slot called directly sees the new frame and its number
    // together.
    ++m_frames;
    Q_EMIT frameReady();
}

std::optional<quint32> frameStampMs(const VideoFrame &frame)
{
    // The row of blocks needs 32 * 16 = 512 pixels of width and 16 of height. The stride and
    // buffer size checks keep the reads below inside the pixels; a null frame fails here too.
    const int w = frame.size.width();
    if (w < kFrameStampBits * kFrameStampBlock || frame.size.height() < kFrameStampBlock || frame.stride < w * 4
        || frame.pixels.size() < qsizetype(frame.stride) * frame.size.height())
        return std::nullopt;
    // Each block's centre, so the codec's blur at block edges does not count.
    const int y = kFrameStampBlock / 2;
    quint32 value = 0;
    for (int bit = 0; bit < kFrameStampBits; ++bit) {
        // Bit 0 is the leftmost block, sampled at x = 8; bit 31 is sampled at x = 504.
        const int x = bit * kFrameStampBlock + kFrameStampBlock / 2;
        const auto *px =
            reinterpret_cast<const uchar *>(frame.pixels.constData()) + qsizetype(y) * frame.stride + x * 4;
        // White is a colour sum above 384, half of the range, so grey shifts from lossy coding
        // still read correctly. The fourth byte is padding and is not counted.
        if (int(px[0]) + int(px[1]) + int(px[2]) > 3 * 128)
            value |= 1u << bit;
    }
    return value;
}

quint32 monotonicStampMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The cast keeps the low 32 bits, which wrap after about 49.7 days. Subtract two stamps as
    // quint32 so that a difference across the wrap stays right.
    return quint32(quint64(now.tv_sec) * 1000u + quint64(now.tv_nsec) / 1000000u);
}

void VideoFrameSource::clear()
{
    // The signal goes out with a null frame, so painters must check isNull(). The frame count is
    // kept.
    m_latest = {};
    Q_EMIT frameReady();
}

LocalTrack::LocalTrack(CaptureSpec spec, QString id, QString label)
    : m_spec(std::move(spec))
    , m_id(std::move(id))
    , m_label(std::move(label))
{
    // Reads m_spec because the parameter has already been moved from. The frame source is a child
    // of the track and dies with it.
    if (m_spec.kind == MediaKind::Video)
        m_frames = new VideoFrameSource(this);
}

void LocalTrack::setEnabled(bool enabled)
{
    if (m_enabled == enabled)
        return;
    m_enabled = enabled;
    Q_EMIT enabledChanged(enabled);
}

void LocalTrack::stop()
{
    if (m_stopped)
        return;
    // Set before the signal, so a slot that calls stop() again returns at once and ended() fires a
    // single time.
    m_stopped = true;
    Q_EMIT ended();
}

LocalTrackPtr LocalMediaStream::audioTrack() const
{
    for (const LocalTrackPtr &track : tracks)
        if (track->kind() == MediaKind::Audio)
            return track;
    return nullptr;
}

LocalTrackPtr LocalMediaStream::videoTrack() const
{
    for (const LocalTrackPtr &track : tracks)
        if (track->kind() == MediaKind::Video)
            return track;
    return nullptr;
}

void LocalMediaStream::stop()
{
    // Stopped tracks stay in the list, so audioTrack() and videoTrack() still return them.
    for (const LocalTrackPtr &track : tracks)
        track->stop();
}

RemoteTrack::RemoteTrack(MediaKind kind, QString mid, QObject *parent)
    : QObject(parent)
    , m_kind(kind)
    , m_mid(std::move(mid))
{
    if (kind == MediaKind::Video)
        m_frames = new VideoFrameSource(this);
}

void RemoteTrack::setEnabled(bool enabled)
{
    if (m_enabled == enabled)
        return;
    m_enabled = enabled;
    Q_EMIT changed();
}

void RemoteTrack::setVolume(double volume)
{
    // NaN is caught first because std::clamp would pass it through, and as NaN never equals itself
    // each call would then signal a change. Clamping before the comparison means 12 followed by 15
    // signals once, both being 10.
    volume = std::isnan(volume) ? 0.0 : std::clamp(volume, 0.0, 10.0);
    if (m_volume == volume)
        return;
    m_volume = volume;
    Q_EMIT changed();
}
