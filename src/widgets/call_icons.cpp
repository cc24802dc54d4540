#include "widgets/call_icons.h"

#include <QPainter>
#include <QPainterPath>

namespace CallIcons {

namespace {
// Saves the painter and sets the round line the outline icons are drawn with.
void beginOutline(QPainter &p, const QRectF &box, const QColor &color)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, qMax<qreal>(1.5, box.width() / 14));
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
}
} // namespace

void paintCallEnd(QPainter &p, const QRectF &box, const QColor &color)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    const qreal w = box.width();
    const qreal h = box.height();
    // An arc-shaped receiver with two ear pieces, tilted down at the ends.
    QPainterPath path;
    const QRectF arc(box.left() + w * 0.08, box.top() + h * 0.30, w * 0.84, h * 0.62);
    path.moveTo(arc.left(), arc.center().y() + h * 0.12);
    path.arcTo(arc, 180, -180);
    path.lineTo(arc.right() - w * 0.02, arc.center().y() + h * 0.22);
    path.lineTo(arc.right() - w * 0.22, arc.center().y() + h * 0.26);
    path.lineTo(arc.right() - w * 0.24, arc.center().y() + h * 0.08);
    QRectF inner = arc.adjusted(w * 0.2, h * 0.14, -w * 0.2, h * 0.1);
    path.arcTo(inner, 10, 160);
    path.lineTo(arc.left() + w * 0.22, arc.center().y() + h * 0.26);
    path.lineTo(arc.left() + w * 0.02, arc.center().y() + h * 0.22);
    path.closeSubpath();
    p.drawPath(path);
    p.restore();
}

void paintMonitor(QPainter &p, const QRectF &box, const QColor &color)
{
    beginOutline(p, box, color);
    const qreal w = box.width();
    const qreal h = box.height();
    const QRectF screen(box.left() + w * 0.08, box.top() + h * 0.14, w * 0.84, h * 0.56);
    p.drawRoundedRect(screen, w * 0.06, w * 0.06);
    p.drawLine(QPointF(box.center().x(), screen.bottom()), QPointF(box.center().x(), box.top() + h * 0.84));
    p.drawLine(QPointF(box.left() + w * 0.3, box.top() + h * 0.86), QPointF(box.right() - w * 0.3, box.top() + h * 0.86));
    p.restore();
}

void paintWindow(QPainter &p, const QRectF &box, const QColor &color)
{
    beginOutline(p, box, color);
    const qreal w = box.width();
    const qreal h = box.height();
    const QRectF frame(box.left() + w * 0.08, box.top() + h * 0.16, w * 0.84, h * 0.68);
    p.drawRoundedRect(frame, w * 0.06, w * 0.06);
    p.drawLine(QPointF(frame.left(), frame.top() + h * 0.18), QPointF(frame.right(), frame.top() + h * 0.18));
    p.restore();
}

} // namespace CallIcons
