/*
 * Draws the line icons with QPainter and returns them as QIcons. settingsIcon() prepares a
 * transparent double-density pixmap and scales the painter so that drawGlyph() can use fixed 20 x
 * 20 coordinates at any requested size.
 */
#include "widgets/settings_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QtMath>

namespace {
// Every glyph is drawn on a 20 x 20 grid.
void drawGlyph(QPainter &p, SettingsGlyph glyph, const QColor &color)
{
    // The width is in grid units and scales with the glyph: at 30 px the factor is 1.5, so the
    // line is 2.55 logical pixels thick.
    QPen pen(color, 1.7);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // There is no default case, so a value without its own case leaves the pixmap transparent.
    switch (glyph) {
    case SettingsGlyph::camera:
        p.drawRoundedRect(QRectF(2.5, 5.5, 15, 11), 2, 2);
        p.drawPolyline(QPolygonF({QPointF(6.5, 5.5), QPointF(8, 3.5), QPointF(12, 3.5), QPointF(13.5, 5.5)}));
        p.drawEllipse(QPointF(10, 11), 3, 3);
        break;
    case SettingsGlyph::photoRemove:
        p.drawRoundedRect(QRectF(2.5, 3.5, 15, 13), 2, 2);
        p.drawPolyline(QPolygonF({QPointF(2.8, 14), QPointF(7, 9.5), QPointF(10.5, 13), QPointF(12.5, 11),
                                  QPointF(17.2, 15)}));
        p.drawLine(QPointF(12, 5.8), QPointF(15.5, 9.3));
        p.drawLine(QPointF(15.5, 5.8), QPointF(12, 9.3));
        break;
    case SettingsGlyph::person:
        p.drawEllipse(QPointF(10, 6.5), 3.5, 3.5);
        // The upper half of an ellipse, from (16.5, 17) over the top at y = 12 to (3.5, 17), forms
        // the shoulders.
        p.drawArc(QRectF(3.5, 12, 13, 10), 0, 180 * 16);
        break;
    case SettingsGlyph::link:
        p.save();
        // With the origin at the centre, both links can be laid out on one horizontal line. The
        // turn by -45 degrees makes the chain rise to the right, and the links overlap by 1 unit
        // in the middle.
        p.translate(10, 10);
        p.rotate(-45);
        p.drawRoundedRect(QRectF(-8, -2.8, 8.5, 5.6), 2.8, 2.8);
        p.drawRoundedRect(QRectF(-0.5, -2.8, 8.5, 5.6), 2.8, 2.8);
        p.restore();
        break;
    case SettingsGlyph::key:
        p.drawEllipse(QPointF(6.5, 10), 3.5, 3.5);
        p.drawLine(QPointF(10, 10), QPointF(17.5, 10));
        p.drawLine(QPointF(15, 10), QPointF(15, 13));
        p.drawLine(QPointF(17.5, 10), QPointF(17.5, 12.5));
        break;
    case SettingsGlyph::eyeOff: {
        QPainterPath eye;
        eye.moveTo(2, 10);
        // A quadratic curve goes only halfway to its control point: 2.5 and 17.5 put the lids at y
        // = 6.25 and 13.75, leaving room for the pupil between 7.5 and 12.5.
        eye.quadTo(10, 2.5, 18, 10);
        eye.quadTo(10, 17.5, 2, 10);
        p.drawPath(eye);
        p.drawEllipse(QPointF(10, 10), 2.5, 2.5);
        p.drawLine(QPointF(4, 16), QPointF(16, 4));
        break;
    }
    case SettingsGlyph::lock:
    // Both states share the body and the keyhole; only the shackle differs.
    case SettingsGlyph::lockOpen: {
        p.drawRoundedRect(QRectF(4, 9, 12, 8.5), 1.8, 1.8);
        QPainterPath shackle;
        if (glyph == SettingsGlyph::lock) {
            shackle.moveTo(6.5, 9);
            shackle.lineTo(6.5, 6.5);
            // QPainterPath takes whole degrees, unlike drawArc's sixteenths. The negative sweep
            // runs clockwise from the left end (6.5, 6.5) over the top to (13.5, 6.5), where the
            // right leg goes down to the body.
            shackle.arcTo(QRectF(6.5, 3, 7, 7), 180, -180);
            shackle.lineTo(13.5, 9);
        } else {
            shackle.moveTo(6.5, 9);
            shackle.lineTo(6.5, 6.5);
            // The sweep stops 20 degrees short, at about (13.3, 5.3), and no right leg follows, so
            // the shackle hangs open.
            shackle.arcTo(QRectF(6.5, 3, 7, 7), 180, -160);
        }
        p.drawPath(shackle);
        p.drawLine(QPointF(10, 12.3), QPointF(10, 14.2));
        break;
    }
    case SettingsGlyph::translate:
        // "A" beside a script stroke: two languages.
        p.drawPolyline(QPolygonF({QPointF(2.5, 5), QPointF(10, 5)}));
        p.drawLine(QPointF(6.2, 3), QPointF(6.2, 5));
        // From 200 to 320 degrees is the lower part of the circle, a shallow bowl.
        p.drawArc(QRectF(2.5, 4, 7, 7), 200 * 16, 120 * 16);
        p.drawLine(QPointF(4.5, 8), QPointF(9.5, 12));
        p.drawPolyline(QPolygonF({QPointF(10.5, 17.5), QPointF(14, 9), QPointF(17.5, 17.5)}));
        // The crossbar's ends lie on the legs of the "A" at this height; move them if the legs
        // change.
        p.drawLine(QPointF(11.7, 14.7), QPointF(16.3, 14.7));
        break;
    case SettingsGlyph::language:
        p.drawEllipse(QPointF(10, 10), 7.5, 7.5);
        // As tall as the outer circle but narrower, it reads as the globe's meridians.
        p.drawEllipse(QRectF(6.5, 2.5, 7, 15));
        p.drawLine(QPointF(2.5, 10), QPointF(17.5, 10));
        break;
    case SettingsGlyph::star: {
        QPolygonF star;
        for (int i = 0; i < 10; ++i) {
            // Even points are tips at radius 8 and odd ones are notches at 3.6, 36 degrees apart
            // starting from straight up. Point 0 lands on (10, 2.6) and point 5 on (10, 14.2). The
            // lower tips reach only y = 17.1, so the centre sits at 10.6 rather than 10 to balance
            // the star.
            const qreal r = (i % 2 == 0) ? 8 : 3.6;
            const qreal a = qDegreesToRadians(-90.0 + i * 36.0);
            star << QPointF(10 + r * qCos(a), 10.6 + r * qSin(a));
        }
        p.drawPolygon(star);
        break;
    }
    case SettingsGlyph::card:
        p.drawRoundedRect(QRectF(2.5, 4.5, 15, 11), 2, 2);
        p.drawLine(QPointF(2.5, 8), QPointF(17.5, 8));
        p.drawLine(QPointF(5, 12.5), QPointF(8.5, 12.5));
        break;
    case SettingsGlyph::trash:
        p.drawLine(QPointF(3.5, 5.5), QPointF(16.5, 5.5));
        p.drawPolyline(QPolygonF({QPointF(8, 5.5), QPointF(8, 3.5), QPointF(12, 3.5), QPointF(12, 5.5)}));
        p.drawPolyline(QPolygonF({QPointF(5, 5.5), QPointF(6, 17), QPointF(14, 17), QPointF(15, 5.5)}));
        p.drawLine(QPointF(8.5, 9), QPointF(8.5, 14));
        p.drawLine(QPointF(11.5, 9), QPointF(11.5, 14));
        break;
    case SettingsGlyph::logout:
        p.drawPolyline(QPolygonF({QPointF(9, 3.5), QPointF(4, 3.5), QPointF(4, 16.5), QPointF(9, 16.5)}));
        p.drawLine(QPointF(8, 10), QPointF(17, 10));
        p.drawPolyline(QPolygonF({QPointF(13.5, 6.5), QPointF(17, 10), QPointF(13.5, 13.5)}));
        break;
    case SettingsGlyph::chevron:
        p.drawPolyline(QPolygonF({QPointF(7.5, 4.5), QPointF(13, 10), QPointF(7.5, 15.5)}));
        break;
    case SettingsGlyph::checkCircle:
        // The one filled glyph: `color` fills the disc, and the tick stays white whatever colour
        // is passed.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(10, 10), 8.5, 8.5);
        pen.setColor(Qt::white);
        pen.setWidthF(2);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(QPolygonF({QPointF(6, 10.3), QPointF(8.8, 13), QPointF(14, 7.3)}));
        break;
    }
}
} // namespace

QIcon settingsIcon(SettingsGlyph glyph, const QColor &color, int px)
{
    constexpr qreal kDpr = 2.0;
    QPixmap pm(int(px * kDpr), int(px * kDpr));
    // At px = 20 the pixmap has 40 x 40 device pixels. Setting the ratio before the painter is
    // created lets everything below work in logical pixels.
    pm.setDevicePixelRatio(kDpr);
    // A new pixmap's content is undefined, so it has to be cleared before drawing.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(px / 20.0, px / 20.0);
    drawGlyph(p, glyph, color);
    // Painting must end before the pixmap is shared with the icon.
    p.end();
    return QIcon(pm);
}
