#pragma once

#include "platform/webrtc_engine.h"

#include <QPointer>
#include <QWidget>

// Paints the latest frame of one video stream: fitted whole (letterboxed)
// or cropped to fill, optionally mirrored (the local camera; never a
// share). Repaints only itself per frame, with a fast, unsmoothed scale.
class VideoFrameView : public QWidget {
    Q_OBJECT
public:
    enum class Fit { contain, cover };

    explicit VideoFrameView(QWidget *parent = nullptr);

    void setSource(VideoFrameSource *source);
    VideoFrameSource *source() const { return m_source; }
    void setFit(Fit fit);
    Fit fit() const { return m_fit; }
    void setMirrored(bool mirrored);
    bool mirrored() const { return m_mirrored; }
    // Darkens the top and bottom edges over the picture, so white text and
    // buttons laid over the video stay readable on a bright picture.
    void setEdgeShade(bool shade);
    bool edgeShade() const { return m_edgeShade; }
    // The area the frame takes inside `box` (frame size `frame`).
    static QRectF placement(const QSizeF &frame, const QRectF &box, Fit fit);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void onFrame();

    QPointer<VideoFrameSource> m_source;
    QMetaObject::Connection m_connection;
    Fit m_fit = Fit::cover;
    bool m_mirrored = false;
    bool m_edgeShade = false;
};
