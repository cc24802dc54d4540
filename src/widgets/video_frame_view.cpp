#include "widgets/video_frame_view.h"

#include "platform/webrtc_engine.h"
#include "theme/app_theme.h"

#include <QImage>
#include <algorithm>
#include <QLinearGradient>
#include <QPainter>

VideoFrameView::VideoFrameView(QWidget *parent) : QWidget(parent)
{
    // Transparent until a frame is in; see onFrame.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

namespace {
bool paintableFrame(const VideoFrame &frame)
{
    return !frame.isNull() && !frame.size.isEmpty() && frame.stride >= frame.size.width() * 4
           && frame.pixels.size() >= qsizetype(frame.stride) * frame.size.height();
}
} // namespace

void VideoFrameView::onFrame()
{
    // With a frame the view paints every pixel itself (bars included), so
    // a new frame repaints this view alone, never what lies behind it.
    const bool opaque = m_source && paintableFrame(m_source->latest());
    if (opaque != testAttribute(Qt::WA_OpaquePaintEvent))
        setAttribute(Qt::WA_OpaquePaintEvent, opaque);
    update();
}

void VideoFrameView::setSource(VideoFrameSource *source)
{
    if (m_source == source)
        return;
    if (m_connection)
        disconnect(m_connection);
    m_source = source;
    if (source)
        m_connection = connect(source, &VideoFrameSource::frameReady, this, &VideoFrameView::onFrame);
    onFrame();
}

void VideoFrameView::setFit(Fit fit)
{
    if (m_fit == fit)
        return;
    m_fit = fit;
    update();
}

void VideoFrameView::setMirrored(bool mirrored)
{
    if (m_mirrored == mirrored)
        return;
    m_mirrored = mirrored;
    update();
}

void VideoFrameView::setEdgeShade(bool shade)
{
    if (m_edgeShade == shade)
        return;
    m_edgeShade = shade;
    update();
}

QRectF VideoFrameView::placement(const QSizeF &frame, const QRectF &box, Fit fit)
{
    if (frame.isEmpty() || box.isEmpty())
        return box;
    const QSizeF scaled =
        frame.scaled(box.size(), fit == Fit::contain ? Qt::KeepAspectRatio : Qt::KeepAspectRatioByExpanding);
    QRectF r(QPointF(), scaled);
    r.moveCenter(box.center());
    return r;
}

void VideoFrameView::paintEvent(QPaintEvent *)
{
    if (!m_source)
        return;
    const VideoFrame &frame = m_source->latest();
    if (!paintableFrame(frame))
        return;
    // RGBx, as the engine's sinks deliver it; the bytes stay the source's.
    const QImage image(reinterpret_cast<const uchar *>(frame.pixels.constData()), frame.size.width(),
                       frame.size.height(), frame.stride, QImage::Format_RGBX8888);
    QPainter p(this);
    p.setClipRect(rect());
    // Low filter quality: video repaints often and is rarely still.
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    const QRectF target = placement(QSizeF(frame.size), QRectF(rect()), m_fit);
    if (!target.contains(QRectF(rect())))
        p.fillRect(rect(), AppTheme::mediaBackdrop);
    if (m_mirrored) {
        p.translate(width(), 0);
        p.scale(-1, 1);
    }
    p.drawImage(target, image);
    if (m_edgeShade) {
        p.resetTransform();
        // Deep enough for the name and clock above, the button row below.
        const int top = std::min(height() / 2, 210);
        const int bottom = std::min(height() / 2, 210);
        QLinearGradient down(0, 0, 0, top);
        down.setColorAt(0, AppTheme::blackAt(130));
        down.setColorAt(0.7, AppTheme::blackAt(90));
        down.setColorAt(1, AppTheme::blackAt(0));
        p.fillRect(QRect(0, 0, width(), top), down);
        QLinearGradient up(0, height(), 0, height() - bottom);
        up.setColorAt(0, AppTheme::blackAt(140));
        up.setColorAt(0.7, AppTheme::blackAt(90));
        up.setColorAt(1, AppTheme::blackAt(0));
        p.fillRect(QRect(0, height() - bottom, width(), bottom), up);
    }
}
