/*
 * Draws small vector glyphs with QPainter. paintAppGlyph maps a 20 x 20 design grid onto the
 * target box and strokes or fills one glyph there; appIcon runs it on a transparent pixmap to get
 * a QIcon.
 */
#include "widgets/app_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {
// A push-pin leaning right, on a 20 x 20 grid: round head, collar, needle.
QPainterPath pinPath()
{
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
} // namespace

void paintAppGlyph(QPainter &p, AppGlyph glyph, const QRectF &box, const QColor &color)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(box.topLeft());
    // The pen scales along with the shape: in a box 40 wide the 1.7 stroke comes out 3.4 wide.
    p.scale(box.width() / 20.0, box.height() / 20.0);
    QPen pen(color, 1.7);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    switch (glyph) {
    case AppGlyph::verified: {
        // A rosette of eight bumps around the centre, with a white check.
        QPainterPath badge;
        // The bumps overlap the disc; under the default odd-even rule those overlaps would stay
        // unfilled.
        badge.setFillRule(Qt::WindingFill);
        badge.addEllipse(QPointF(10, 10), 7.2, 7.2);
        for (int i = 0; i < 8; ++i) {
            QTransform t;
            t.translate(10, 10);
            t.rotate(i * 45.0);
            badge.addEllipse(t.map(QPointF(0, -6.8)), 2.6, 2.6);
        }
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPath(badge);
        QPen check(Qt::white, 1.9);
        check.setCapStyle(Qt::RoundCap);
        check.setJoinStyle(Qt::RoundJoin);
        p.setPen(check);
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(QPolygonF({QPointF(6.6, 10.2), QPointF(9, 12.6), QPointF(13.6, 7.6)}));
        break;
    }
    case AppGlyph::pin:
    case AppGlyph::pinOutline: {
        // Turns the upright pin 35 degrees clockwise about the grid's centre instead of its
        // corner.
        p.translate(10, 10);
        p.rotate(35);
        p.translate(-10, -10);
        p.setPen(pen);
        p.setBrush(glyph == AppGlyph::pin ? QBrush(color) : QBrush(Qt::NoBrush));
        p.drawPath(pinPath());
        p.drawLine(QPointF(10, 11.5), QPointF(10, 18));
        break;
    }
    case AppGlyph::reload: {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // Qt counts in sixteenths of a degree, anticlockwise from three o'clock: the arc runs from
        // 60 to 350 degrees and leaves a 70-degree gap.
        p.drawArc(QRectF(3.5, 3.5, 13, 13), 60 * 16, 290 * 16);
        // The arrow head at the open end of the arc.
        p.drawPolyline(QPolygonF({QPointF(10.6, 1.6), QPointF(13.6, 4.2), QPointF(10.4, 6.6)}));
        break;
    }
    }
    p.restore();
}

QIcon appIcon(AppGlyph glyph, const QColor &color, int px)
{
    // With px 22 the pixmap is 44 pixels square, yet painting still uses 0 to 22 because of the
    // ratio.
    QPixmap pm(px * 2, px * 2);
    pm.setDevicePixelRatio(2.0);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paintAppGlyph(p, glyph, QRectF(0, 0, px, px), color);
    p.end();
    return QIcon(pm);
}
