/*
 * Draws the icons that are laid out as fractions of their target box rather than on a fixed grid.
 * paintInBox offers the icon to four group painters in turn; the one that knows it draws it and
 * returns true. They share small helpers that put the painter into either a fill state (brush, no
 * pen) or a stroke state (pen, no brush), and glyphs with both kinds of part switch between the
 * two in drawing order. Line widths mostly grow with the box but stop at a minimum in pixels. The
 * painter is not restored, so pen, brush and, for the answer handset, the transform stay changed.
 */
#include "theme/icon_glyphs.h"

#include <QPainter>
#include <QPainterPath>
#include <QTransform>

#include <algorithm>

namespace {
// Round joins and caps let separately drawn lines meet without notches and turn a single drawn
// point into a round dot.
QPen roundPen(const QColor &color, qreal width)
{
    QPen pen(color, width);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    return pen;
}

// The line of the call glyphs, which grows with them.
QPen callStroke(const QRectF &box, const QColor &color)
{
    // The floor takes over below 18 px: a 12 px box would give a line of 1 px and gets 1.5, while
    // a 48 px box gets 4.
    return roundPen(color, qMax<qreal>(1.5, box.width() / 12));
}

// The line of the people glyphs and the ticks.
QPen fineStroke(const QRectF &box, const QColor &color, qreal floor)
{
    // With a floor of 1.6 the line starts to grow at a box of about 19 px; with the ticks' 1.4 it
    // starts at about 17 px.
    return roundPen(color, qMax<qreal>(floor, box.width() / 12.0));
}

// Dropping the pen keeps a filled shape at exactly the size of its geometry, with no outline added
// around it.
void fillWith(QPainter &p, const QColor &color)
{
    p.setPen(Qt::NoPen);
    p.setBrush(color);
}

// Clearing the brush matters when a glyph has just filled a part: without it the next ellipse or
// rectangle would come out solid.
void strokeWith(QPainter &p, const QPen &pen)
{
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
}

// Also serves as the base of the two screen sharing icons, which add their mark to the screen. It
// leaves the brush empty, and its line is a little thinner than that of callStroke, at a
// fourteenth of the width.
void paintMonitor(QPainter &p, const QRectF &box, const QColor &color)
{
    strokeWith(p, roundPen(color, qMax<qreal>(1.5, box.width() / 14)));
    const qreal w = box.width();
    const qreal h = box.height();
    const QRectF screen(box.left() + w * 0.08, box.top() + h * 0.14, w * 0.84, h * 0.56);
    // Both radii come from the width, so the corners stay circular even when the box is not
    // square.
    p.drawRoundedRect(screen, w * 0.06, w * 0.06);
    p.drawLine(QPointF(box.center().x(), screen.bottom()), QPointF(box.center().x(), box.top() + h * 0.84));
    p.drawLine(QPointF(box.left() + w * 0.3, box.top() + h * 0.86),
               QPointF(box.right() - w * 0.3, box.top() + h * 0.86));
}

// Call glyphs: the round buttons of the call page and the floating bubble.
bool paintCall(QPainter &p, Icon icon, const QRectF &box, const QColor &color)
{
    const qreal w = box.width();
    const qreal h = box.height();
    switch (icon) {
    case Icon::callEnd: {
        // An arc-shaped receiver with two ear pieces, tilted down at the ends.
        fillWith(p, color);
        QPainterPath path;
        const QRectF arc(box.left() + w * 0.08, box.top() + h * 0.30, w * 0.84, h * 0.62);
        // The outline starts slightly below the left end of the arc; arcTo then adds the joining
        // line up to the arc's own start at 180 degrees. The sweep of -180 runs clockwise over the
        // top to the right end, where the next three points shape the right ear piece.
        path.moveTo(arc.left(), arc.center().y() + h * 0.12);
        path.arcTo(arc, 180, -180);
        path.lineTo(arc.right() - w * 0.02, arc.center().y() + h * 0.22);
        path.lineTo(arc.right() - w * 0.22, arc.center().y() + h * 0.26);
        path.lineTo(arc.right() - w * 0.24, arc.center().y() + h * 0.08);
        // The inner ellipse is narrower and starts lower than the outer one, which gives the
        // receiver its thickness. Its arc runs from 10 to 170 degrees, counterclockwise from right
        // to left, so the outline returns along the underside before the left ear piece mirrors
        // the right one.
        const QRectF inner = arc.adjusted(w * 0.2, h * 0.14, -w * 0.2, h * 0.1);
        path.arcTo(inner, 10, 160);
        path.lineTo(arc.left() + w * 0.22, arc.center().y() + h * 0.26);
        path.lineTo(arc.left() + w * 0.02, arc.center().y() + h * 0.22);
        path.closeSubpath();
        p.drawPath(path);
        return true;
    }
    case Icon::callAnswer: {
        // A solid handset lying on its back, tilted so that its ear and mouth
        // pieces point up and right, as "answer" handsets are drawn. Its own
        // shape: the hang-up arc turned this way read as a letter "C".
        const qreal s = std::min(w, h);
        // From here on coordinates are relative to the centre of the box, which makes the rotation
        // turn the handset in place. Sizes use the shorter side, so a box that is not square does
        // not stretch it.
        p.translate(box.center());
        p.rotate(-135);
        fillWith(p, color);
        QPainterPath handset;
        // The grip, a thick bow whose hollow side faces the caller.
        const QRectF outer(-0.46 * s, -0.12 * s, 0.92 * s, 0.62 * s);
        const QRectF inner = outer.adjusted(0.17 * s, 0.17 * s, -0.17 * s, 0.0);
        // arcMoveTo puts the start of the path on the arc itself, so no line is drawn from the
        // origin. The outer edge then runs left to right over the top and the inner one back from
        // right to left; the joining lines at both ends are added by arcTo and closeSubpath.
        handset.arcMoveTo(outer, 180);
        handset.arcTo(outer, 180, -180);
        handset.arcTo(inner, 0, 180);
        handset.closeSubpath();
        // Ear and mouth pieces at the two ends, wider than the grip.
        handset.addRoundedRect(QRectF(-0.50 * s, 0.08 * s, 0.30 * s, 0.24 * s), 0.08 * s, 0.08 * s);
        handset.addRoundedRect(QRectF(0.20 * s, 0.08 * s, 0.30 * s, 0.24 * s), 0.08 * s, 0.08 * s);
        // The ear and mouth pieces overlap the grip, and the default odd-even rule would leave
        // those overlaps empty.
        handset.setFillRule(Qt::WindingFill);
        // This shift is along the handset's own, already rotated axes. The shape spans -0.12 s to
        // 0.32 s there, so its middle lies at 0.10 s, and moving it back by that much centres it
        // in the box.
        p.translate(0, -0.10 * s);
        p.drawPath(handset);
        return true;
    }
    case Icon::mic:
    case Icon::micOff: {
        fillWith(p, color);
        // The corner radius used below is half the capsule's width, which makes its ends full half
        // circles.
        const QRectF capsule(box.center().x() - w * 0.16, box.top() + h * 0.06, w * 0.32, h * 0.54);
        p.drawRoundedRect(capsule, w * 0.16, w * 0.16);
        strokeWith(p, callStroke(box, color));
        const QRectF cup(box.center().x() - w * 0.28, box.top() + h * 0.22, w * 0.56, h * 0.52);
        // Starting at 180 degrees and turning another 180 counterclockwise passes through the
        // bottom, so the cup is open upwards. Its lowest point, at 0.74 of the height, is where
        // the stem begins.
        p.drawArc(cup, 180 * 16, 180 * 16);
        p.drawLine(QPointF(box.center().x(), cup.bottom()), QPointF(box.center().x(), box.top() + h * 0.9));
        p.drawLine(QPointF(box.center().x() - w * 0.16, box.top() + h * 0.92),
                   QPointF(box.center().x() + w * 0.16, box.top() + h * 0.92));
        // The slash is added to the finished microphone in the same colour, so it shows as a line
        // beside the capsule but merges with it where they cross.
        if (icon == Icon::micOff)
            p.drawLine(QPointF(box.left() + w * 0.14, box.top() + h * 0.1),
                       QPointF(box.right() - w * 0.14, box.bottom() - h * 0.1));
        return true;
    }
    case Icon::volumeDown:
    case Icon::volumeUp: {
        fillWith(p, color);
        QPainterPath cone;
        cone.moveTo(box.left() + w * 0.08, box.top() + h * 0.36);
        cone.lineTo(box.left() + w * 0.26, box.top() + h * 0.36);
        cone.lineTo(box.left() + w * 0.48, box.top() + h * 0.14);
        cone.lineTo(box.left() + w * 0.48, box.top() + h * 0.86);
        cone.lineTo(box.left() + w * 0.26, box.top() + h * 0.64);
        cone.lineTo(box.left() + w * 0.08, box.top() + h * 0.64);
        cone.closeSubpath();
        p.drawPath(cone);
        strokeWith(p, callStroke(box, color));
        // Both sound waves are arcs around this point, the middle of the cone's wide edge. They
        // run from -50 to 50 degrees, symmetric about the rightward direction, and the louder icon
        // adds a second one with radius 0.38 w outside the one of 0.2 w.
        const QPointF c(box.left() + w * 0.48, box.center().y());
        p.drawArc(QRectF(c.x() - w * 0.2, c.y() - h * 0.2, w * 0.4, h * 0.4), -50 * 16, 100 * 16);
        if (icon == Icon::volumeUp)
            p.drawArc(QRectF(c.x() - w * 0.38, c.y() - h * 0.38, w * 0.76, h * 0.76), -50 * 16, 100 * 16);
        return true;
    }
    case Icon::monitor: paintMonitor(p, box, color); return true;
    case Icon::window: {
        strokeWith(p, roundPen(color, qMax<qreal>(1.5, w / 14)));
        const QRectF frame(box.left() + w * 0.08, box.top() + h * 0.16, w * 0.84, h * 0.68);
        p.drawRoundedRect(frame, w * 0.06, w * 0.06);
        // The line sits 0.18 h below the top of the frame and marks off a title bar.
        p.drawLine(QPointF(frame.left(), frame.top() + h * 0.18), QPointF(frame.right(), frame.top() + h * 0.18));
        return true;
    }
    case Icon::screenShare:
    case Icon::screenShareStop: {
        paintMonitor(p, box, color);
        // The pen changes after the monitor is drawn, so the mark on the screen is heavier than
        // its frame.
        p.setPen(callStroke(box, color));
        // The screen starts at 0.14 h and is 0.56 h high, so 0.42 h is its middle. The cross and
        // the arrow are both offsets from this point.
        const QPointF c(box.center().x(), box.top() + h * 0.42);
        if (icon == Icon::screenShareStop) {
            p.drawLine(c + QPointF(-w * 0.12, -h * 0.12), c + QPointF(w * 0.12, h * 0.12));
            p.drawLine(c + QPointF(-w * 0.12, h * 0.12), c + QPointF(w * 0.12, -h * 0.12));
        } else {
            p.drawLine(c + QPointF(0, h * 0.14), c + QPointF(0, -h * 0.14));
            p.drawLine(c + QPointF(-w * 0.11, -h * 0.03), c + QPointF(0, -h * 0.14));
            p.drawLine(c + QPointF(w * 0.11, -h * 0.03), c + QPointF(0, -h * 0.14));
        }
        return true;
    }
    case Icon::chevronDown:
        p.setPen(callStroke(box, color));
        // The two strokes end on the same point at the bottom centre, where their round caps merge
        // into a clean corner.
        p.drawLine(QPointF(box.left() + w * 0.22, box.top() + h * 0.38),
                   QPointF(box.center().x(), box.top() + h * 0.64));
        p.drawLine(QPointF(box.right() - w * 0.22, box.top() + h * 0.38),
                   QPointF(box.center().x(), box.top() + h * 0.64));
        return true;
    default: return false;
    }
}

// Solid glyphs of the side navigation and the conversation rows.
bool paintSolid(QPainter &p, Icon icon, const QRectF &box, const QColor &color)
{
    const qreal s = box.width();
    const qreal x = box.left();
    const qreal y = box.top();
    // Takes left, top, width and height as fractions of the box's width. For a 24 px box at the
    // origin, at(0.1, 0.12, 0.8, 0.6) is 19.2 by 14.4 px at (2.4, 2.88). The height of the box is
    // not used, so glyphs built with it fill a square from the top left corner.
    const auto at = [&](qreal l, qreal t, qreal w, qreal h) { return QRectF(x + s * l, y + s * t, s * w, s * h); };
    switch (icon) {
    case Icon::chatFilled: {
        fillWith(p, color);
        QPainterPath bubble;
        bubble.addRoundedRect(at(0.1, 0.12, 0.8, 0.6), s * 0.14, s * 0.14);
        QPainterPath tail;
        tail.moveTo(x + s * 0.25, y + s * 0.68);
        tail.lineTo(x + s * 0.22, y + s * 0.92);
        tail.lineTo(x + s * 0.48, y + s * 0.68);
        tail.closeSubpath();
        // The tail starts at 0.68, inside the bubble that ends at 0.72. Uniting them gives one
        // outline, so the overlap is painted once and a translucent colour stays even.
        p.drawPath(bubble.united(tail));
        return true;
    }
    case Icon::groupsFilled:
        fillWith(p, color);
        p.drawEllipse(at(0.14, 0.16, 0.3, 0.3));
        p.drawEllipse(at(0.56, 0.16, 0.3, 0.3));
        // The left body ends at 0.52 and the right one starts at 0.48, so the two figures join
        // without a gap.
        p.drawRoundedRect(at(0.04, 0.54, 0.48, 0.34), s * 0.14, s * 0.14);
        p.drawRoundedRect(at(0.48, 0.54, 0.48, 0.34), s * 0.14, s * 0.14);
        return true;
    case Icon::megaphone: {
        fillWith(p, color);
        QPainterPath horn;
        horn.moveTo(x + s * 0.12, y + s * 0.38);
        horn.lineTo(x + s * 0.36, y + s * 0.38);
        horn.lineTo(x + s * 0.74, y + s * 0.16);
        horn.lineTo(x + s * 0.74, y + s * 0.84);
        horn.lineTo(x + s * 0.36, y + s * 0.62);
        horn.lineTo(x + s * 0.12, y + s * 0.62);
        horn.closeSubpath();
        p.drawPath(horn);
        // The bar starts at 0.8 while the horn's mouth ends at 0.74; the gap makes it read as
        // sound leaving the horn.
        p.drawRect(at(0.8, 0.45, 0.12, 0.1));
        return true;
    }
    case Icon::apps:
        fillWith(p, color);
        // Tiles are 0.2 wide at steps of 0.3, which leaves gaps of 0.1 and an equal margin of 0.1
        // on both sides. In a 24 px box that is tiles of 4.8 px with 2.4 px between them.
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 3; ++col)
                p.drawRoundedRect(at(0.1 + col * 0.3, 0.1 + row * 0.3, 0.2, 0.2), s * 0.068, s * 0.068);
        }
        return true;
    case Icon::gearFilled: {
        // Eight teeth around a disc with a hole; a path, so that the hole
        // shows what lies under the icon rather than erasing it.
        QPainterPath gear;
        // Teeth and disc overlap, so they need the winding rule to count as one solid shape.
        gear.setFillRule(Qt::WindingFill);
        const QPointF c = box.center();
        for (int i = 0; i < 8; ++i) {
            QTransform t;
            t.translate(c.x(), c.y());
            t.rotate(i * 45.0);
            QPainterPath tooth;
            // Drawn upright above the origin, then turned and moved by the transform. The tooth
            // reaches from 0.45 s in to 0.25 s, which is inside the disc's radius of 0.3 s, so no
            // seam opens between them.
            tooth.addRect(QRectF(-s * 0.07, -s * 0.45, s * 0.14, s * 0.2));
            gear.addPath(t.map(tooth));
        }
        gear.addEllipse(at(0.2, 0.2, 0.6, 0.6));
        QPainterPath hole;
        hole.addEllipse(at(0.38, 0.38, 0.24, 0.24));
        fillWith(p, color);
        // The parts are merged into a single outline first, and the hole is then cut from the
        // result; added to the winding path as one more ellipse, it could be filled like the rest.
        p.drawPath(gear.simplified().subtracted(hole));
        return true;
    }
    default: return false;
    }
}

// Line glyphs of the people screens, and the delivery ticks.
bool paintPeople(QPainter &p, Icon icon, const QRectF &box, const QColor &color)
{
    const qreal s = box.width();
    const qreal x = box.left();
    const qreal y = box.top();
    const auto at = [&](qreal l, qreal t, qreal w, qreal h) { return QRectF(x + s * l, y + s * t, s * w, s * h); };
    const auto pt = [&](qreal px, qreal py) { return QPointF(x + s * px, y + s * py); };
    // Draws one tick shifted sideways by dx, a fraction of the width, so that the single and the
    // double tick share the same shape.
    const auto tick = [&](qreal dx) {
        const QPointF pts[3] = {pt(dx + 0.1, 0.55), pt(dx + 0.35, 0.8), pt(dx + 0.8, 0.25)};
        p.drawPolyline(pts, 3);
    };
    switch (icon) {
    case Icon::search:
        strokeWith(p, fineStroke(box, color, 1.6));
        // The ring's centre is at 0.41 with radius 0.25, so along the diagonal its edge lies at
        // about 0.59. The handle starts at 0.6 and its round cap closes the remaining gap.
        p.drawEllipse(at(0.16, 0.16, 0.5, 0.5));
        p.drawLine(pt(0.6, 0.6), pt(0.84, 0.84));
        return true;
    case Icon::groups:
        strokeWith(p, fineStroke(box, color, 1.6));
        p.drawEllipse(at(0.2, 0.2, 0.26, 0.26));
        // The second person has a smaller head set slightly lower, which makes it look further
        // back. The shoulders below are upper half arcs, so half of each arc's rectangle stays
        // empty.
        p.drawEllipse(at(0.56, 0.26, 0.2, 0.2));
        p.drawArc(at(0.08, 0.56, 0.5, 0.5), 0, 180 * 16);
        p.drawArc(at(0.5, 0.58, 0.38, 0.38), 0, 180 * 16);
        return true;
    case Icon::contacts:
        strokeWith(p, fineStroke(box, color, 1.6));
        p.drawRoundedRect(at(0.18, 0.1, 0.64, 0.8), 0.08 * s, 0.08 * s);
        p.drawEllipse(at(0.38, 0.26, 0.24, 0.24));
        p.drawArc(at(0.3, 0.56, 0.4, 0.36), 0, 180 * 16);
        return true;
    case Icon::close:
        // 1.8 at 24 px, never thinner than 1.6 (the remove badge of a chip is 12 px).
        strokeWith(p, roundPen(color, qMax<qreal>(1.6, s * 0.075)));
        p.drawLine(pt(0.25, 0.25), pt(0.75, 0.75));
        p.drawLine(pt(0.75, 0.25), pt(0.25, 0.75));
        return true;
    case Icon::plus:
        strokeWith(p, fineStroke(box, color, 1.6));
        p.drawLine(pt(0.5, 0.22), pt(0.5, 0.78));
        p.drawLine(pt(0.22, 0.5), pt(0.78, 0.5));
        return true;
    case Icon::removePerson:
        strokeWith(p, fineStroke(box, color, 1.6));
        p.drawEllipse(at(0.14, 0.16, 0.32, 0.32));
        p.drawArc(at(0.04, 0.58, 0.52, 0.5), 0, 180 * 16);
        // A minus sign beside the figure, which is kept to the left to leave room for it.
        p.drawLine(pt(0.64, 0.42), pt(0.92, 0.42));
        return true;
    case Icon::check:
        strokeWith(p, fineStroke(box, color, 1.4));
        tick(0);
        return true;
    case Icon::doubleCheck:
        strokeWith(p, fineStroke(box, color, 1.4));
        // The ticks lie 0.3 of the width apart and together span -0.02 to 0.98, so the pair fills
        // the box and the first starts a trace outside its left edge.
        tick(-0.12);
        tick(0.18);
        return true;
    case Icon::alertCircle: {
        strokeWith(p, fineStroke(box, color, 1.4));
        // The inset of one pixel makes room for the outer half of the line: at 24 px the line is 2
        // px wide, so the ring just touches the edge of the box.
        p.drawEllipse(box.adjusted(1, 1, -1, -1));
        const QPointF c = box.center();
        p.drawLine(c + QPointF(0, -0.25 * s), c + QPointF(0, 0.05 * s));
        // A point drawn with the round pen gives the dot of the exclamation mark, as wide as the
        // stroke above it.
        p.drawPoint(c + QPointF(0, 0.24 * s));
        return true;
    }
    default: return false;
    }
}

// Glyphs of the message bubbles: media marks and the voice player.
bool paintMedia(QPainter &p, Icon icon, const QRectF &box, const QColor &color)
{
    const qreal s = box.width();
    const QPointF c = box.center();
    switch (icon) {
    case Icon::brokenImage: {
        // The line stays 1.6 px at every size, unlike the strokes that grow with the box.
        strokeWith(p, roundPen(color, 1.6));
        const QRectF r(c.x() - s / 2, c.y() - s * 0.4, s, s * 0.8);
        p.drawRoundedRect(r, 2, 2);
        const QPointF pts[4] = {{r.left() + s * 0.1, r.bottom() - s * 0.12},
                                {r.left() + s * 0.38, r.top() + s * 0.35},
                                {r.left() + s * 0.6, r.bottom() - s * 0.3},
                                {r.right() - s * 0.1, r.top() + s * 0.3}};
        p.drawPolyline(pts, 4);
        // The slash runs one pixel past two opposite corners of the frame, so it stands out from
        // the rounded corners.
        p.drawLine(QPointF(r.left() - 1, r.bottom() + 1), QPointF(r.right() + 1, r.top() - 1));
        return true;
    }
    case Icon::reload: {
        strokeWith(p, roundPen(color, 2));
        // From 60 degrees the arc turns 280 counterclockwise and stops at 340, leaving a gap of 80
        // degrees on the right. It follows the box itself, so half of the 2 px line lies outside.
        p.drawArc(box, 60 * 16, 280 * 16);
        // This is the start of the arc in a square box: 0.5 and 0.87 are the cosine and sine of 60
        // degrees, with the sine subtracted because y grows downwards. The two strokes of the
        // arrowhead begin here, so changing the start angle means changing this point.
        const QPointF tip(c.x() + s / 2 * 0.5, c.y() - s / 2 * 0.87);
        p.drawLine(tip, tip + QPointF(-s * 0.28, -s * 0.05));
        p.drawLine(tip, tip + QPointF(-s * 0.02, s * 0.28));
        return true;
    }
    case Icon::play: {
        QPainterPath tri;
        // The triangle reaches 0.35 s left and 0.55 s right of the centre. Its weight lies near
        // the flat side, so this shift brings its centre of gravity to within 0.05 s of the box's
        // centre.
        tri.moveTo(c.x() - s * 0.35, c.y() - s / 2);
        tri.lineTo(c.x() + s * 0.55, c.y());
        tri.lineTo(c.x() - s * 0.35, c.y() + s / 2);
        tri.closeSubpath();
        fillWith(p, color);
        p.drawPath(tri);
        return true;
    }
    case Icon::pause:
        // Two bars; on the 12-pixel button of the voice player each is 3.5 wide.
        fillWith(p, color);
        // At 12 px the bars cover -5 to -1.5 and 1.5 to 5 around the centre, which leaves a gap of
        // 3 px; the corner radius is 1 px.
        p.drawRoundedRect(QRectF(c.x() - s * 5 / 12, c.y() - s / 2, s * 3.5 / 12, s), s / 12, s / 12);
        p.drawRoundedRect(QRectF(c.x() + s * 1.5 / 12, c.y() - s / 2, s * 3.5 / 12, s), s / 12, s / 12);
        return true;
    case Icon::download: {
        // On the 18-pixel mark of a video bubble: a 2 px shaft and a 6 px head.
        strokeWith(p, roundPen(color, qMax<qreal>(1.5, s / 9)));
        // At 18 px the tip lies 8 px below the centre rather than 9, which leaves a pixel for the
        // round cap of the 2 px line. The shaft and both sides of the head end here.
        const QPointF tip(c.x(), c.y() + s * 8 / 18);
        p.drawLine(QPointF(c.x(), c.y() - s / 2), tip);
        p.drawLine(QPointF(c.x() - s / 3, c.y() + s / 9), tip);
        p.drawLine(QPointF(c.x() + s / 3, c.y() + s / 9), tip);
        return true;
    }
    case Icon::mapPin: {
        // A drop whose point stands on the middle of the box's bottom edge.
        const qreal sh = box.height();
        // The pin is sized by the box's height, unlike its neighbours, which use the width. The
        // head's centre is 0.62 of the height above the tip and its radius is 0.3, so the top
        // stays 0.08 below the upper edge.
        const QPointF tip(c.x(), box.bottom());
        const qreal r = sh * 0.3;
        const QPointF head(tip.x(), tip.y() - sh * 0.62);
        QPainterPath path;
        path.moveTo(tip);
        // The second control point lies straight below the left end of the head, so the curve
        // arrives vertically and flows into the circle without a kink. The arc goes clockwise over
        // the top, and the last curve mirrors this one back to the tip.
        path.cubicTo(tip + QPointF(-r * 0.4, -sh * 0.18), head + QPointF(-r, r * 0.6), head + QPointF(-r, 0));
        path.arcTo(QRectF(head.x() - r, head.y() - r, 2 * r, 2 * r), 180, -180);
        path.cubicTo(head + QPointF(r, r * 0.6), tip + QPointF(r * 0.4, -sh * 0.18), tip);
        fillWith(p, color);
        p.drawPath(path);
        // The hole is painted white rather than cut out, so it stays white on any background. The
        // pen is still off from the fill.
        p.setBrush(Qt::white);
        p.drawEllipse(head, r * 0.38, r * 0.38);
        return true;
    }
    case Icon::foldedMap: {
        // A folded paper map: three panels, the middle one raised.
        strokeWith(p, roundPen(color, 1.8));
        const qreal w = s / 3;
        const qreal h = s * 0.8;
        const qreal l = c.x() - s / 2;
        const qreal t = c.y() - h / 2;
        const qreal dip = s * 0.1;
        // Heights alternate by dip from one fold to the next, giving the zigzag of a folded sheet.
        // These six corners cover the top edge and the right part of the bottom; the two lines
        // after the loop finish the bottom edge.
        const QPointF outline[6] = {
            {l, t + dip},      {l + w, t}, {l + 2 * w, t + dip}, {l + 3 * w, t}, {l + 3 * w, t + h - dip},
            {l + 2 * w, t + h}};
        QPainterPath path;
        path.moveTo(outline[0]);
        for (const QPointF &point : outline)
            path.lineTo(point);
        path.lineTo(l + w, t + h - dip);
        path.lineTo(l, t + h);
        path.closeSubpath();
        p.drawPath(path);
        // The folds join corners of the outline, so their ends have to use the same dip as the
        // outline: the left fold sits high and the right one low.
        p.drawLine(QPointF(l + w, t), QPointF(l + w, t + h - dip));
        p.drawLine(QPointF(l + 2 * w, t + dip), QPointF(l + 2 * w, t + h));
        return true;
    }
    case Icon::file: {
        // A page with its top right corner folded.
        const auto at = [&](qreal dx, qreal dy) { return QPointF(c.x() + s * dx, c.y() + s * dy); };
        QPainterPath page;
        // Offsets are fractions of the width from the box's centre, making a page 0.75 wide and 1
        // high. The slanted edge from (0.15, -0.5) to (0.4, -0.25) is the cut corner, and the two
        // lines drawn after the page complete the folded triangle.
        page.moveTo(at(-0.35, -0.5));
        page.lineTo(at(0.15, -0.5));
        page.lineTo(at(0.4, -0.25));
        page.lineTo(at(0.4, 0.5));
        page.lineTo(at(-0.35, 0.5));
        page.closeSubpath();
        strokeWith(p, roundPen(color, 1.8));
        p.drawPath(page);
        p.drawLine(at(0.15, -0.5), at(0.15, -0.25));
        p.drawLine(at(0.15, -0.25), at(0.4, -0.25));
        return true;
    }
    default: return false;
    }
}
} // namespace

namespace IconGlyphs {

// A painter that does not know the icon returns false before touching pen, brush or transform, so
// trying them in turn has no side effects. The first match ends the chain. An icon that none of
// the four knows, such as one drawn on a grid, draws nothing and reports nothing.
void paintInBox(QPainter &p, Icon icon, const QRectF &box, const QColor &color)
{
    if (paintCall(p, icon, box, color) || paintSolid(p, icon, box, color) || paintPeople(p, icon, box, color))
        return;
    paintMedia(p, icon, box, color);
}

} // namespace IconGlyphs
