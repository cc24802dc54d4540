/*
 * Lets the user zoom and pan a child widget by resizing and moving it. Wheel, pinch and drag input
 * build a new transform and hand it to apply, which limits it, places the child and signals the
 * change; a double click reaches apply through the frames of the animation. m_transform holds one
 * scale for both axes and an offset in view pixels. Direct changes stop the animation first, since
 * its next frame would overwrite them.
 */
#include "widgets/zoomable_image.h"

#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <cmath>

namespace {
// One wheel notch (120 units) zooms by this factor.
constexpr qreal kWheelStep = 1.2;

// Reads the scale from m11 alone, as the transforms here scale both axes alike. Halfway between
// scale 1 and 2.5 gives 1.75.
QTransform lerp(const QTransform &a, const QTransform &b, qreal t)
{
    const qreal s = a.m11() + (b.m11() - a.m11()) * t;
    const qreal dx = a.dx() + (b.dx() - a.dx()) * t;
    const qreal dy = a.dy() + (b.dy() - a.dy()) * t;
    return QTransform(s, 0, 0, s, dx, dy);
}
} // namespace

ZoomableImage::ZoomableImage(QWidget *child, qreal minScale, qreal maxScale, QWidget *parent)
    : QWidget(parent)
    , m_child(child)
    , m_minScale(minScale)
    , m_maxScale(qMax(minScale, maxScale))
    , m_anim(new QVariantAnimation(this))
{
    setAttribute(Qt::WA_AcceptTouchEvents);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    if (m_child) {
        m_child->setParent(this);
        // The whole area reacts, also where the picture is transparent.
        m_child->setAttribute(Qt::WA_TransparentForMouseEvents);
        // setParent hides a widget, so it has to be shown again.
        m_child->show();
    }
    m_anim->setDuration(kAnimationMs);
    m_anim->setEasingCurve(QEasingCurve::OutCubic);
    m_anim->setStartValue(0.0);
    m_anim->setEndValue(1.0);
    connect(m_anim, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &v) { apply(lerp(m_animFrom, m_animTo, v.toReal())); });
}

bool ZoomableImage::isAnimating() const
{
    return m_anim->state() == QAbstractAnimation::Running;
}

QTransform ZoomableImage::clamped(const QTransform &transform) const
{
    const qreal s = qBound(m_minScale, transform.m11(), m_maxScale);
    qreal dx = transform.dx();
    qreal dy = transform.dy();
    // The zoomed picture keeps covering the view: no empty band at an edge.
    const qreal minDx = std::min(0.0, width() - width() * s);
    const qreal minDy = std::min(0.0, height() - height() * s);
    const qreal maxDx = std::max(0.0, width() - width() * s);
    const qreal maxDy = std::max(0.0, height() - height() * s);
    // At width 400 and scale 2.5, dx may run from -600 to 0. Below scale 1 the block that follows
    // replaces the result and centres the picture: at 0.5, dx is 100.
    dx = qBound(minDx, dx, s >= 1 ? 0.0 : maxDx);
    dy = qBound(minDy, dy, s >= 1 ? 0.0 : maxDy);
    if (s < 1) {
        dx = (width() - width() * s) / 2;
        dy = (height() - height() * s) / 2;
    }
    return QTransform(s, 0, 0, s, dx, dy);
}

void ZoomableImage::apply(const QTransform &transform)
{
    const QTransform next = clamped(transform);
    // Dragging a picture at scale 1 is clamped back to the same transform, so it ends here without
    // a signal.
    if (next == m_transform)
        return;
    m_transform = next;
    placeChild();
    Q_EMIT transformationChanged();
}

void ZoomableImage::setTransformation(const QTransform &transform)
{
    m_anim->stop();
    apply(transform);
}

void ZoomableImage::zoomAt(QPointF pos, qreal factor)
{
    if (factor <= 0)
        return;
    m_anim->stop();
    const qreal s = scale();
    // Limiting the scale before taking the ratio makes the ratio 1 at a limit, so zooming further
    // there does not shift the picture.
    const qreal target = qBound(m_minScale, s * factor, m_maxScale);
    const qreal ratio = target / s;
    // pos - (pos - offset) * ratio keeps the content point under pos fixed.
    const qreal dx = pos.x() - (pos.x() - m_transform.dx()) * ratio;
    const qreal dy = pos.y() - (pos.y() - m_transform.dy()) * ratio;
    apply(QTransform(target, 0, 0, target, dx, dy));
}

void ZoomableImage::toggleZoomAt(QPointF pos)
{
    QTransform target;
    if (std::max(std::abs(m_transform.m11()), std::abs(m_transform.m22())) <= kZoomedThreshold) {
        // Translated by -1.5 * pos, then scaled by 2.5: pos stays where it is.
        const qreal s = kDoubleTapScale;
        target = QTransform(s, 0, 0, s, -(s - 1) * pos.x(), -(s - 1) * pos.y());
    }
    m_anim->stop();
    m_animFrom = m_transform;
    m_animTo = clamped(target);
    m_anim->start();
}

void ZoomableImage::placeChild()
{
    if (!m_child)
        return;
    const qreal s = scale();
    const QRectF box(m_transform.dx(), m_transform.dy(), width() * s, height() * s);
    m_child->setGeometry(box.toRect());
}

bool ZoomableImage::event(QEvent *event)
{
    if (event->type() == QEvent::NativeGesture) {
        auto *gesture = static_cast<QNativeGestureEvent *>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            // The gesture value is a change, so 0.05 becomes factor 1.05; zoomAt ignores a factor
            // of zero or below.
            zoomAt(mapFromGlobal(gesture->globalPosition()), 1.0 + gesture->value());
            return true;
        }
    }
    return QWidget::event(event);
}

void ZoomableImage::resizeEvent(QResizeEvent *)
{
    m_anim->stop();
    // The offset limits depend on the view size: at scale 2.5, shrinking from 400 to 300 wide
    // moves an offset of -600 to -450.
    m_transform = clamped(m_transform);
    placeChild();
}

void ZoomableImage::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // Moves made before the button is released must not pan, as that would stop the animation
    // started next.
    m_dragFrom.reset();
    toggleZoomAt(event->position());
}

void ZoomableImage::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        m_dragFrom = event->position();
}

void ZoomableImage::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragFrom || !(event->buttons() & Qt::LeftButton))
        return;
    const QPointF delta = event->position() - *m_dragFrom;
    m_dragFrom = event->position();
    m_anim->stop();
    QTransform moved = m_transform;
    // translate works in unscaled units: at scale 2.5, a move of 10 pixels becomes 4, which adds
    // 10 to dx.
    moved.translate(delta.x() / scale(), delta.y() / scale());
    apply(moved);
}

void ZoomableImage::mouseReleaseEvent(QMouseEvent *)
{
    m_dragFrom.reset();
}

void ZoomableImage::wheelEvent(QWheelEvent *event)
{
    const int delta = event->angleDelta().y();
    if (delta == 0)
        return;
    // Two notches (240) give 1.44 and one notch back (-120) gives 1/1.2, so equal turns each way
    // cancel out unless a scale limit is hit.
    zoomAt(event->position(), std::pow(kWheelStep, delta / 120.0));
    event->accept();
}
