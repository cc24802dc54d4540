/*
 * Draws each call icon as fills and strokes measured in fractions of the box it is given, so one
 * set of numbers serves every size. The functions share no state beyond the painter passed in;
 * each icon saves it first and restores it at the end, so pens, brushes and transforms don't leak
 * to the caller. Line parts take a round pen from beginOutline or strokeFor, and the screen share
 * icon lays its own mark over the monitor icon.
 */
#include "widgets/call_icons.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace CallIcons {

namespace {
// Saves the painter and sets the round line the outline icons are drawn with.
void beginOutline(QPainter &p, const QRectF &box, const QColor &color)
{
    // The matching restore is left to the caller: paintMonitor and paintWindow end with it, and a
    // new user of this helper must too, or the painter's state stack stays unbalanced.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // A fourteenth of the width, but at least 1.5: a 56 px box gives 4, while a 14 px box would
    // give 1 and is raised to 1.5.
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
    // In a 100 by 100 box at the origin this ellipse spans x 8 to 92 and y 30 to 92, with its
    // centre at y 61.
    const QRectF arc(box.left() + w * 0.08, box.top() + h * 0.30, w * 0.84, h * 0.62);
    path.moveTo(arc.left(), arc.center().y() + h * 0.12);
    // Qt counts angles counter-clockwise from three o'clock, so 180 with a sweep of -180 runs from
    // the left end over the top to the right. arcTo first draws a line from the current point to
    // the arc's start, here the short left edge.
    path.arcTo(arc, 180, -180);
    path.lineTo(arc.right() - w * 0.02, arc.center().y() + h * 0.22);
    path.lineTo(arc.right() - w * 0.22, arc.center().y() + h * 0.26);
    path.lineTo(arc.right() - w * 0.24, arc.center().y() + h * 0.08);
    QRectF inner = arc.adjusted(w * 0.2, h * 0.14, -w * 0.2, h * 0.1);
    // The hollow underside runs back from right to left: a positive sweep from 10 degrees goes
    // over the top of the smaller ellipse and ends at 170.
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
    // In a square box the stem stops at 0.84 of the height and the foot lies at 0.86; the
    // thickness of the pen closes the gap.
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

namespace {
// A little heavier than beginOutline's pen, a twelfth of the width, and returned rather than set,
// so that an icon can fill its solid part first and change to lines afterwards.
QPen strokeFor(const QRectF &box, const QColor &color)
{
    QPen pen(color, qMax<qreal>(1.5, box.width() / 12));
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    return pen;
}
} // namespace

void paintPhone(QPainter &p, const QRectF &box, const QColor &color)
{
    // A solid handset lying on its back, tilted so that its ear and mouth
    // pieces point up and right, as "answer" handsets are drawn. Its own
    // shape: the hang-up arc turned this way read as a letter "C".
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The shorter side sets the scale, so the handset keeps its proportions in a box that isn't
    // square.
    const qreal s = std::min(box.width(), box.height());
    p.translate(box.center());
    // The path is built lying flat around the origin and turned as a whole. Positive angles turn
    // clockwise on the screen, so this is three eighths of a turn the other way.
    p.rotate(-135);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    QPainterPath handset;
    // The grip, a thick bow whose hollow side faces the caller.
    const QRectF outer(-0.46 * s, -0.12 * s, 0.92 * s, 0.62 * s);
    const QRectF inner = outer.adjusted(0.17 * s, 0.17 * s, -0.17 * s, 0.0);
    // Starts the path on the ellipse itself; arcTo on an empty path would first draw a line from
    // the origin.
    handset.arcMoveTo(outer, 180);
    handset.arcTo(outer, 180, -180);
    handset.arcTo(inner, 0, 180);
    handset.closeSubpath();
    // Ear and mouth pieces at the two ends, wider than the grip.
    handset.addRoundedRect(QRectF(-0.50 * s, 0.08 * s, 0.30 * s, 0.24 * s), 0.08 * s, 0.08 * s);
    handset.addRoundedRect(QRectF(0.20 * s, 0.08 * s, 0.30 * s, 0.24 * s), 0.08 * s, 0.08 * s);
    // The end pieces overlap the grip within one path. The default odd-even rule would leave those
    // overlaps as holes; winding fill paints them solid.
    handset.setFillRule(Qt::WindingFill);
    // Coming after the rotation, this shift runs along the turned axes. The flat shape spans -0.12
    // s to 0.32 s in height, so moving it by its middle, 0.10 s, centres it in the box.
    p.translate(0, -0.10 * s);
    p.drawPath(handset);
    p.restore();
}

void paintMicrophone(QPainter &p, const QRectF &box, const QColor &color, bool off)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = box.width();
    const qreal h = box.height();
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    const QRectF capsule(box.center().x() - w * 0.16, box.top() + h * 0.06, w * 0.32, h * 0.54);
    p.drawRoundedRect(capsule, w * 0.16, w * 0.16);
    p.setPen(strokeFor(box, color));
    p.setBrush(Qt::NoBrush);
    const QRectF cup(box.center().x() - w * 0.28, box.top() + h * 0.22, w * 0.56, h * 0.52);
    // Angles are in sixteenths of a degree. Half a turn counter-clockwise from the left end passes
    // through the bottom, which gives the cup under the capsule.
    p.drawArc(cup, 180 * 16, 180 * 16);
    p.drawLine(QPointF(box.center().x(), cup.bottom()), QPointF(box.center().x(), box.top() + h * 0.9));
    p.drawLine(QPointF(box.center().x() - w * 0.16, box.top() + h * 0.92),
               QPointF(box.center().x() + w * 0.16, box.top() + h * 0.92));
    if (off)
        p.drawLine(QPointF(box.left() + w * 0.14, box.top() + h * 0.1),
                   QPointF(box.right() - w * 0.14, box.bottom() - h * 0.1));
    p.restore();
}

void paintVolume(QPainter &p, const QRectF &box, const QColor &color, bool up)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = box.width();
    const qreal h = box.height();
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    QPainterPath cone;
    cone.moveTo(box.left() + w * 0.08, box.top() + h * 0.36);
    cone.lineTo(box.left() + w * 0.26, box.top() + h * 0.36);
    cone.lineTo(box.left() + w * 0.48, box.top() + h * 0.14);
    cone.lineTo(box.left() + w * 0.48, box.top() + h * 0.86);
    cone.lineTo(box.left() + w * 0.26, box.top() + h * 0.64);
    cone.lineTo(box.left() + w * 0.08, box.top() + h * 0.64);
    cone.closeSubpath();
    p.drawPath(cone);
    p.setPen(strokeFor(box, color));
    p.setBrush(Qt::NoBrush);
    // Both waves are arcs around the middle of the cone's mouth, from 50 degrees below the
    // horizontal to 50 above.
    const QPointF c(box.left() + w * 0.48, box.center().y());
    p.drawArc(QRectF(c.x() - w * 0.2, c.y() - h * 0.2, w * 0.4, h * 0.4), -50 * 16, 100 * 16);
    if (up)
        p.drawArc(QRectF(c.x() - w * 0.38, c.y() - h * 0.38, w * 0.76, h * 0.76), -50 * 16, 100 * 16);
    p.restore();
}

void paintScreenShare(QPainter &p, const QRectF &box, const QColor &color, bool stop)
{
    paintMonitor(p, box, color);
    // paintMonitor has already restored the painter, so the hint and pen have to be set again for
    // the mark.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(strokeFor(box, color));
    const qreal w = box.width();
    const qreal h = box.height();
    // The screen runs from 0.14 to 0.70 of the height, so 0.42 is its middle.
    const QPointF c(box.center().x(), box.top() + h * 0.42);
    if (stop) {
        p.drawLine(c + QPointF(-w * 0.12, -h * 0.12), c + QPointF(w * 0.12, h * 0.12));
        p.drawLine(c + QPointF(-w * 0.12, h * 0.12), c + QPointF(w * 0.12, -h * 0.12));
    } else {
        p.drawLine(c + QPointF(0, h * 0.14), c + QPointF(0, -h * 0.14));
        p.drawLine(c + QPointF(-w * 0.11, -h * 0.03), c + QPointF(0, -h * 0.14));
        p.drawLine(c + QPointF(w * 0.11, -h * 0.03), c + QPointF(0, -h * 0.14));
    }
    p.restore();
}

void paintChevronDown(QPainter &p, const QRectF &box, const QColor &color)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(strokeFor(box, color));
    const qreal w = box.width();
    const qreal h = box.height();
    p.drawLine(QPointF(box.left() + w * 0.22, box.top() + h * 0.38), QPointF(box.center().x(), box.top() + h * 0.64));
    p.drawLine(QPointF(box.right() - w * 0.22, box.top() + h * 0.38), QPointF(box.center().x(), box.top() + h * 0.64));
    p.restore();
}

} // namespace CallIcons
