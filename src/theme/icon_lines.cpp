/*
 * Draws the line icons as strokes in fixed grid coordinates, 20 or 24 units a side, onto a painter
 * that has already been scaled to that grid. The caller asks gridOf for the side, scales the
 * painter, then calls paintOnGrid, which sets a round pen and offers the icon to three painters in
 * turn until one returns true. The sorting of icons in gridOf has to agree with the switch that
 * draws them, or a glyph comes out at the wrong size. Nothing here saves or restores the painter,
 * so pen, brush and, for some glyphs, the transform stay changed afterwards.
 */
#include "theme/icon_glyphs.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include <cmath>

namespace {
// The head and collar of a push-pin standing upright, on the 20 grid.
QPainterPath pinHead()
{
    // The collar's flat underside lies at y 11.5, the height at which the caller starts the needle
    // line, so the two have to move together. The path is closed, so the same shape serves as an
    // outline or, with a brush set, as a solid head.
    QPainterPath head;
    head.moveTo(7, 2.5);
    head.lineTo(13, 2.5);
    head.lineTo(12, 4);
    head.lineTo(12, 8.5);
    head.lineTo(15, 11.5);
    head.lineTo(5, 11.5);
    head.lineTo(8, 8.5);
    head.lineTo(8, 4);
    head.closeSubpath();
    return head;
}

// The eye shape of the password fields, open or struck through.
void drawEye(QPainter &p, bool struck)
{
    QPainterPath eye;
    // Each lid is one quadratic curve, which reaches halfway to its control point: with controls
    // at y 2 and 18 and corners at y 10, the lids peak at y 6 and 14. The pupil, 5 units high,
    // therefore fits inside with room to spare.
    eye.moveTo(2.5, 10);
    eye.quadTo(10, 2, 17.5, 10);
    eye.quadTo(10, 18, 2.5, 10);
    p.drawPath(eye);
    p.drawEllipse(QPointF(10, 10), 2.5, 2.5);
    if (struck)
        p.drawLine(QPointF(4, 16), QPointF(16, 4));
}

// The padlock of the settings rows; the open one lifts its shackle.
void drawLock(QPainter &p, bool open)
{
    p.drawRoundedRect(QRectF(4, 9, 12, 8.5), 1.8, 1.8);
    QPainterPath shackle;
    shackle.moveTo(6.5, 9);
    shackle.lineTo(6.5, 6.5);
    // Path arcs are given in whole degrees, and a negative sweep runs clockwise, here from the
    // left side over the top. The closed shackle sweeps the full 180 and drops to the body at
    // (13.5, 9); the open one stops 20 degrees short and stays unconnected on the right. The arc
    // starts exactly at (6.5, 6.5), where the left leg ends, so no stray joining line appears.
    if (open) {
        shackle.arcTo(QRectF(6.5, 3, 7, 7), 180, -160);
    } else {
        shackle.arcTo(QRectF(6.5, 3, 7, 7), 180, -180);
        shackle.lineTo(13.5, 9);
    }
    p.drawPath(shackle);
    p.drawLine(QPointF(10, 12.3), QPointF(10, 14.2));
}

// The white tick drawn over a filled badge.
void drawWhiteTick(QPainter &p, qreal width, const QPolygonF &tick)
{
    // This replaces the pen and brush of the badge, so it has to run after the badge is filled.
    // The tick is white whatever colour the icon was asked for.
    QPen pen(Qt::white, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(tick);
}

// Glyphs on the 20 grid with the 1.7 line.
bool paintTwenty(QPainter &p, Icon icon, const QColor &color)
{
    // An icon of another group falls to the default and returns false with the painter untouched,
    // which is what lets paintOnGrid try the next painter.
    switch (icon) {
    case Icon::photoCamera:
        p.drawRoundedRect(QRectF(2.5, 5.5, 15, 11), 2, 2);
        p.drawPolyline(QPolygonF({QPointF(6.5, 5.5), QPointF(8, 3.5), QPointF(12, 3.5), QPointF(13.5, 5.5)}));
        p.drawEllipse(QPointF(10, 11), 3, 3);
        return true;
    case Icon::image:
    case Icon::photoRemove:
        p.drawRoundedRect(QRectF(2.5, 3.5, 15, 13), 2, 2);
        p.drawPolyline(
            QPolygonF({QPointF(2.8, 14), QPointF(7, 9.5), QPointF(10.5, 13), QPointF(12.5, 11), QPointF(17.2, 15)}));
        // Both icons share the frame and the hill line; only the top right corner differs, with a
        // sun for one and a small cross for the other.
        if (icon == Icon::image) {
            p.drawEllipse(QPointF(13.5, 7.5), 1.5, 1.5); // the sun
        } else {
            p.drawLine(QPointF(12, 5.8), QPointF(15.5, 9.3));
            p.drawLine(QPointF(15.5, 5.8), QPointF(12, 9.3));
        }
        return true;
    case Icon::person:
        p.drawEllipse(QPointF(10, 6.5), 3.5, 3.5);
        // drawArc counts in sixteenths of a degree, unlike the path arcs above, hence the factor
        // 16. Starting at 0 (three o'clock) and turning 180 counterclockwise gives the upper half
        // of the ellipse: shoulders from y 12 down to y 17.
        p.drawArc(QRectF(3.5, 12, 13, 10), 0, 180 * 16);
        return true;
    case Icon::link:
        // The origin moves to the centre first, so the rotation turns about the middle of the grid
        // and the links can be laid out along a plain horizontal axis. They overlap from x -0.5 to
        // 0.5, which makes them read as joined. The corner radius 2.8 is half of the height 5.6,
        // giving fully round ends.
        p.translate(10, 10);
        p.rotate(-45);
        p.drawRoundedRect(QRectF(-8, -2.8, 8.5, 5.6), 2.8, 2.8);
        p.drawRoundedRect(QRectF(-0.5, -2.8, 8.5, 5.6), 2.8, 2.8);
        return true;
    case Icon::key:
        p.drawEllipse(QPointF(6.5, 10), 3.5, 3.5);
        p.drawLine(QPointF(10, 10), QPointF(17.5, 10));
        p.drawLine(QPointF(15, 10), QPointF(15, 13));
        p.drawLine(QPointF(17.5, 10), QPointF(17.5, 12.5));
        return true;
    case Icon::lock:
    case Icon::lockOpen: drawLock(p, icon == Icon::lockOpen); return true;
    case Icon::translate:
        // "A" beside a script stroke: two languages.
        p.drawPolyline(QPolygonF({QPointF(2.5, 5), QPointF(10, 5)}));
        p.drawLine(QPointF(6.2, 3), QPointF(6.2, 5));
        // From 200 degrees, 120 more counterclockwise ends at 320, so the arc passes through 270,
        // the bottom of the circle.
        p.drawArc(QRectF(2.5, 4, 7, 7), 200 * 16, 120 * 16);
        p.drawLine(QPointF(4.5, 8), QPointF(9.5, 12));
        p.drawPolyline(QPolygonF({QPointF(10.5, 17.5), QPointF(14, 9), QPointF(17.5, 17.5)}));
        p.drawLine(QPointF(11.7, 14.7), QPointF(16.3, 14.7));
        return true;
    case Icon::language:
        p.drawEllipse(QPointF(10, 10), 7.5, 7.5);
        p.drawEllipse(QRectF(6.5, 2.5, 7, 15));
        p.drawLine(QPointF(2.5, 10), QPointF(17.5, 10));
        return true;
    case Icon::star: {
        QPolygonF star;
        // Ten corners, 36 degrees apart, alternate between radius 8 (points) and 3.6 (notches).
        // Starting at -90 degrees puts the first point at the top, (10, 2.6), because y grows
        // downwards. The centre sits at y 10.6 rather than 10 because the lower points reach only
        // about 6.5 below it while the top one reaches 8 above.
        for (int i = 0; i < 10; ++i) {
            const qreal r = (i % 2 == 0) ? 8 : 3.6;
            const qreal a = qDegreesToRadians(-90.0 + i * 36.0);
            star << QPointF(10 + r * qCos(a), 10.6 + r * qSin(a));
        }
        p.drawPolygon(star);
        return true;
    }
    case Icon::card:
        p.drawRoundedRect(QRectF(2.5, 4.5, 15, 11), 2, 2);
        p.drawLine(QPointF(2.5, 8), QPointF(17.5, 8));
        p.drawLine(QPointF(5, 12.5), QPointF(8.5, 12.5));
        return true;
    case Icon::logout:
        p.drawPolyline(QPolygonF({QPointF(9, 3.5), QPointF(4, 3.5), QPointF(4, 16.5), QPointF(9, 16.5)}));
        p.drawLine(QPointF(8, 10), QPointF(17, 10));
        p.drawPolyline(QPolygonF({QPointF(13.5, 6.5), QPointF(17, 10), QPointF(13.5, 13.5)}));
        return true;
    case Icon::chevronRight:
        p.drawPolyline(QPolygonF({QPointF(7.5, 4.5), QPointF(13, 10), QPointF(7.5, 15.5)}));
        return true;
    case Icon::checkCircle: {
        // Without a pen the disc keeps its radius of 8.5; an outline would add half a line width
        // all round.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(10, 10), 8.5, 8.5);
        drawWhiteTick(p, 2, QPolygonF({QPointF(6, 10.3), QPointF(8.8, 13), QPointF(14, 7.3)}));
        return true;
    }
    case Icon::verified: {
        // A rosette of eight bumps around the centre, with a white check.
        QPainterPath badge;
        // The bumps overlap the centre disc and one another. Under the default odd-even rule those
        // overlaps would become holes; the winding rule fills them.
        badge.setFillRule(Qt::WindingFill);
        badge.addEllipse(QPointF(10, 10), 7.2, 7.2);
        for (int i = 0; i < 8; ++i) {
            QTransform t;
            // The operation added last is applied first: the point above the origin is turned by i
            // * 45 degrees, then moved to the centre. Bump centres lie 6.8 out with radius 2.6, so
            // the rosette reaches 9.4 from the centre and stays inside the grid.
            t.translate(10, 10);
            t.rotate(i * 45.0);
            badge.addEllipse(t.map(QPointF(0, -6.8)), 2.6, 2.6);
        }
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPath(badge);
        drawWhiteTick(p, 1.9, QPolygonF({QPointF(6.6, 10.2), QPointF(9, 12.6), QPointF(13.6, 7.6)}));
        return true;
    }
    case Icon::pin:
    case Icon::pinOutline:
        // Leaning right, as a pin pressed into a board.
        p.translate(10, 10);
        // The surrounding pair of translations makes this turn about (10, 10) instead of the
        // grid's corner, which would swing the pin out of place.
        p.rotate(35);
        p.translate(-10, -10);
        p.setBrush(icon == Icon::pin ? QBrush(color) : QBrush(Qt::NoBrush));
        p.drawPath(pinHead());
        // The needle is drawn in the same rotated coordinates and starts at the collar's
        // underside, so it leans with the head.
        p.drawLine(QPointF(10, 11.5), QPointF(10, 18));
        return true;
    default: return false;
    }
}

// Glyphs on the 20 grid with the finer 1.6 line of the form fields.
bool paintField(QPainter &p, Icon icon)
{
    // No colour is passed in because these glyphs are pure strokes and take it from the pen that
    // paintOnGrid has set.
    switch (icon) {
    case Icon::envelope:
        p.drawRoundedRect(QRectF(3, 5, 14, 10), 1.5, 1.5);
        p.drawPolyline(QPolygonF({QPointF(3.5, 5.8), QPointF(10, 10.5), QPointF(16.5, 5.8)}));
        return true;
    case Icon::eye:
    case Icon::eyeOff: drawEye(p, icon == Icon::eyeOff); return true;
    default: return false;
    }
}

// Glyphs on the 24 grid with the 1.8 line.
bool paintTwentyFour(QPainter &p, Icon icon, const QColor &color)
{
    switch (icon) {
    case Icon::back:
        p.drawLine(QPointF(5, 12), QPointF(19, 12));
        p.drawPolyline(QPolygonF({QPointF(11, 6), QPointF(5, 12), QPointF(11, 18)}));
        return true;
    case Icon::dotsVertical:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        // Centres are 6.5 apart and the radius is 2, which leaves gaps of 2.5 between the dots.
        for (qreal y : {5.5, 12.0, 18.5})
            p.drawEllipse(QPointF(12, y), 2, 2);
        return true;
    case Icon::gear: {
        p.drawEllipse(QPointF(12, 12), 3, 3);
        QPainterPath gear;
        // Sixteen corners at steps of 22.5 degrees alternate between radius 9 and 7, giving eight
        // teeth. The first corner, (21, 12), has to be a moveTo, since a path otherwise starts at
        // (0, 0) and would draw a line from there.
        for (int i = 0; i < 16; ++i) {
            const qreal a = i * M_PI / 8;
            const qreal r = (i % 2 == 0) ? 9 : 7;
            const QPointF pt(12 + r * std::cos(a), 12 + r * std::sin(a));
            if (i == 0)
                gear.moveTo(pt);
            else
                gear.lineTo(pt);
        }
        gear.closeSubpath();
        p.drawPath(gear);
        return true;
    }
    case Icon::edit:
        p.drawPolygon(QPolygonF({QPointF(5, 19), QPointF(6, 15), QPointF(16, 5), QPointF(19, 8), QPointF(9, 18)}));
        p.drawLine(QPointF(14, 7), QPointF(17, 10));
        return true;
    case Icon::checklist:
        p.drawPolyline(QPolygonF({QPointF(3, 7), QPointF(5, 9), QPointF(8, 5)}));
        p.drawPolyline(QPolygonF({QPointF(3, 15), QPointF(5, 17), QPointF(8, 13)}));
        p.drawLine(QPointF(11, 7), QPointF(21, 7));
        p.drawLine(QPointF(11, 15), QPointF(21, 15));
        return true;
    case Icon::sweep:
        p.drawLine(QPointF(4, 4), QPointF(11, 11));
        p.drawPolygon(QPolygonF({QPointF(8, 12), QPointF(13, 10), QPointF(15, 19), QPointF(6, 19)}));
        p.drawLine(QPointF(15, 9), QPointF(21, 9));
        p.drawLine(QPointF(16, 13), QPointF(21, 13));
        p.drawLine(QPointF(17, 17), QPointF(21, 17));
        return true;
    case Icon::shield: {
        QPainterPath s;
        s.moveTo(12, 3);
        s.lineTo(19, 6);
        // The two curves mirror each other about x 12 and meet at the tip (12, 21). Closing the
        // path adds the last shoulder, from (5, 6) back to the top.
        s.cubicTo(19, 13, 17, 18, 12, 21);
        s.cubicTo(7, 18, 5, 13, 5, 6);
        s.closeSubpath();
        p.drawPath(s);
        return true;
    }
    case Icon::phone: {
        QPainterPath s;
        s.moveTo(6, 4);
        s.lineTo(9, 4);
        s.lineTo(10.5, 8.5);
        s.lineTo(8.5, 10);
        s.cubicTo(9.5, 12, 12, 14.5, 14, 15.5);
        s.lineTo(15.5, 13.5);
        s.lineTo(20, 15);
        s.lineTo(20, 18);
        s.cubicTo(20, 19.5, 19, 20, 18, 20);
        s.cubicTo(10, 19.5, 4.5, 14, 4, 6);
        // This curve ends on the starting point (6, 4), so the outline is complete without closing
        // the subpath.
        s.cubicTo(4, 5, 4.5, 4, 6, 4);
        p.drawPath(s);
        return true;
    }
    case Icon::videoCamera:
        p.drawRoundedRect(QRectF(3, 7, 12, 10), 2, 2);
        p.drawPolygon(QPolygonF({QPointF(15, 11), QPointF(21, 7.5), QPointF(21, 16.5), QPointF(15, 13)}));
        return true;
    case Icon::trash:
        p.drawLine(QPointF(4, 6.5), QPointF(20, 6.5));
        p.drawPolyline(QPolygonF({QPointF(9, 6.5), QPointF(9.5, 4), QPointF(14.5, 4), QPointF(15, 6.5)}));
        p.drawPolygon(QPolygonF({QPointF(6, 6.5), QPointF(18, 6.5), QPointF(17, 20), QPointF(7, 20)}));
        p.drawLine(QPointF(10, 10), QPointF(10, 16.5));
        p.drawLine(QPointF(14, 10), QPointF(14, 16.5));
        return true;
    case Icon::reply: {
        p.drawPolyline(QPolygonF({QPointF(10, 5), QPointF(4, 11), QPointF(10, 17)}));
        QPainterPath s;
        s.moveTo(4, 11);
        s.lineTo(13, 11);
        s.cubicTo(17, 11, 20, 14, 20, 19);
        p.drawPath(s);
        return true;
    }
    case Icon::lockFilled:
        p.setBrush(color);
        p.drawRoundedRect(QRectF(5, 10.5, 14, 10), 2, 2);
        p.setBrush(Qt::NoBrush);
        // The ellipse's middle is at y 9.5, so the half arc ends one unit above the body. The two
        // short lines below bridge that gap down to y 10.5.
        p.drawArc(QRectF(8, 3.5, 8, 12), 0, 180 * 16);
        p.drawLine(QPointF(8, 9.5), QPointF(8, 10.5));
        p.drawLine(QPointF(16, 9.5), QPointF(16, 10.5));
        return true;
    case Icon::smiley:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        // The negative span runs clockwise from -20 to -160 degrees, through the bottom of the
        // circle, which makes a smile. It has to be stroked before the pen is dropped for the
        // solid eyes.
        p.drawArc(QRectF(7.5, 8, 9, 8), -20 * 16, -140 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(9, 9.5), 1.2, 1.2);
        p.drawEllipse(QPointF(15, 9.5), 1.2, 1.2);
        return true;
    case Icon::keyboard:
        p.drawRoundedRect(QRectF(2.5, 6, 19, 12), 2, 2);
        // A point takes its size and shape from the pen, so the keys are round dots one line width
        // across. Columns fall at x 6 to 18 and rows at y 9.5 and 12.5, leaving y 15.5 for the
        // space bar.
        for (int row = 0; row < 2; ++row)
            for (int col = 0; col < 5; ++col)
                p.drawPoint(QPointF(6 + col * 3, 9.5 + row * 3));
        p.drawLine(QPointF(8, 15.5), QPointF(16, 15.5));
        return true;
    case Icon::paperclip: {
        QPainterPath s;
        s.moveTo(16, 7);
        s.lineTo(8.5, 14.5);
        s.cubicTo(7, 16, 8.5, 18, 10, 16.5);
        s.lineTo(18, 8.5);
        s.cubicTo(20.5, 6, 17, 2.5, 14.5, 5);
        s.lineTo(6.5, 13);
        s.cubicTo(3, 16.5, 7.5, 21, 11, 17.5);
        s.lineTo(17.5, 11);
        p.drawPath(s);
        return true;
    }
    case Icon::send:
        // The pen stays on while filling, so the plane grows by half a line width and gets rounded
        // corners. The point (5.5, 12) is the notch in its tail.
        p.setBrush(color);
        p.drawPolygon(QPolygonF({QPointF(3, 4), QPointF(21, 12), QPointF(3, 20), QPointF(5.5, 12)}));
        return true;
    case Icon::backspace:
        p.drawPolygon(QPolygonF({QPointF(8, 5), QPointF(21, 5), QPointF(21, 19), QPointF(8, 19), QPointF(2.5, 12)}));
        p.drawLine(QPointF(11.5, 9), QPointF(17.5, 15));
        p.drawLine(QPointF(17.5, 9), QPointF(11.5, 15));
        return true;
    default: return false;
    }
}

// Widths are in grid units, so they scale with the painter: 1.8 on the 24 grid comes out 3.6 px
// wide when the icon is drawn at 48 px. Icons without an entry of their own get the width of their
// grid.
qreal lineWidthOf(Icon icon)
{
    switch (icon) {
    case Icon::envelope:
    case Icon::eye:
    case Icon::eyeOff: return 1.6;
    case Icon::back: return 2.0;
    default: return IconGlyphs::gridOf(icon) == 24 ? 1.8 : 1.7;
    }
}
} // namespace

namespace IconGlyphs {

// A line icon added to one of the painters has to be listed here too, under the side its
// coordinates were written for. Listed as 24 but drawn in 20 coordinates, it would shrink to five
// sixths of its size and sit towards the top left. The 0 for the remaining icons tells the caller
// to use paintInBox instead.
qreal gridOf(Icon icon)
{
    switch (icon) {
    case Icon::photoCamera:
    case Icon::image:
    case Icon::photoRemove:
    case Icon::person:
    case Icon::link:
    case Icon::key:
    case Icon::lock:
    case Icon::lockOpen:
    case Icon::translate:
    case Icon::language:
    case Icon::star:
    case Icon::card:
    case Icon::logout:
    case Icon::chevronRight:
    case Icon::checkCircle:
    case Icon::verified:
    case Icon::pin:
    case Icon::pinOutline:
    case Icon::envelope:
    case Icon::eye:
    case Icon::eyeOff: return 20;
    case Icon::back:
    case Icon::dotsVertical:
    case Icon::gear:
    case Icon::edit:
    case Icon::checklist:
    case Icon::sweep:
    case Icon::shield:
    case Icon::phone:
    case Icon::videoCamera:
    case Icon::trash:
    case Icon::reply:
    case Icon::lockFilled:
    case Icon::smiley:
    case Icon::keyboard:
    case Icon::paperclip:
    case Icon::send:
    case Icon::backspace: return 24;
    default: return 0;
    }
}

void paintOnGrid(QPainter &p, Icon icon, const QColor &color)
{
    // The painters below rely on this state: they draw outlines straight away and change pen or
    // brush themselves where a part is solid. Round caps also give drawPoint its round dots.
    QPen pen(color, lineWidthOf(icon));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // The chain stops at the first painter that returns true, so the icon is drawn once. An icon
    // that none of the three knows leaves the canvas unmarked.
    if (paintTwenty(p, icon, color) || paintField(p, icon))
        return;
    paintTwentyFour(p, icon, color);
}

} // namespace IconGlyphs
