#pragma once

#include <QPointF>
#include <QPointer>
#include <QTransform>
#include <QWidget>

class QVariantAnimation;

// Pan and zoom over one child (a picture that scales with its widget). The
// child fills this view at scale 1; zooming keeps the point under the
// pointer in place, and the picture always covers the view while zoomed.
class ZoomableImage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kAnimationMs = 200;
    static constexpr qreal kDoubleTapScale = 2.5;
    // Above this the double click goes back to fit.
    static constexpr qreal kZoomedThreshold = 1.05;

    ZoomableImage(QWidget *child, qreal minScale, qreal maxScale, QWidget *parent = nullptr);

    QWidget *child() const { return m_child; }
    qreal minScale() const { return m_minScale; }
    qreal maxScale() const { return m_maxScale; }
    // From the child's unzoomed coordinates to this view's.
    QTransform transformation() const { return m_transform; }
    qreal scale() const { return m_transform.m11(); }
    bool isAnimating() const;

    // Sets the transformation, limited to the scale range and the view.
    void setTransformation(const QTransform &transform);
    // Zooms by `factor` keeping `pos` (view coordinates) in place.
    void zoomAt(QPointF pos, qreal factor);
    // The double click: to 2.5 times around `pos`, or back to fit.
    void toggleZoomAt(QPointF pos);

Q_SIGNALS:
    void transformationChanged();

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    QTransform clamped(const QTransform &transform) const;
    void apply(const QTransform &transform);
    void placeChild();

    QPointer<QWidget> m_child;
    qreal m_minScale;
    qreal m_maxScale;
    QTransform m_transform;
    QVariantAnimation *m_anim;
    QTransform m_animFrom;
    QTransform m_animTo;
    std::optional<QPointF> m_dragFrom;
};
