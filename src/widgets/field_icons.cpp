/*
 * Draws line icons into transparent pixmaps with a device pixel ratio of 2, so coordinates are in
 * units of two pixels: the 40 px canvas is 20 units wide, the 48 px one 24. Both functions stroke
 * their shapes with a round-capped pen and wrap the result in a QIcon.
 */
#include "widgets/field_icons.h"

#include "theme/app_theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

QIcon fieldIcon(FieldIcon kind)
{
    constexpr int kSize = 40; // drawn at twice the shown size
    QPixmap pm(kSize, kSize);
    pm.fill(Qt::transparent);
    pm.setDevicePixelRatio(2.0);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(AppTheme::muted, 1.6);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (kind) {
    case FieldIcon::person:
        p.drawEllipse(QPointF(10, 7), 3.5, 3.5);
        // Arc angles count sixteenths of a degree, so 180 * 16 is the upper half of the ellipse,
        // ending at y = 12 + 11 / 2 = 17.5.
        p.drawArc(QRectF(3.5, 12, 13, 11), 0, 180 * 16);
        break;
    case FieldIcon::lock:
        p.drawRoundedRect(QRectF(4.5, 9, 11, 8.5), 1.5, 1.5);
        p.drawArc(QRectF(6.5, 3, 7, 9), 0, 180 * 16);
        // The arc above ends at y = 3 + 9 / 2 = 7.5; these two lines carry it down to the body's
        // top edge at 9.
        p.drawLine(QPointF(6.5, 7.5), QPointF(6.5, 9));
        p.drawLine(QPointF(13.5, 7.5), QPointF(13.5, 9));
        break;
    case FieldIcon::envelope:
        p.drawRoundedRect(QRectF(3, 5, 14, 10), 1.5, 1.5);
        p.drawPolyline(QPolygonF({QPointF(3.5, 5.8), QPointF(10, 10.5), QPointF(16.5, 5.8)}));
        break;
    case FieldIcon::eye:
    case FieldIcon::eyeOff: {
        QPainterPath eye;
        eye.moveTo(2.5, 10);
        eye.quadTo(10, 2, 17.5, 10);
        eye.quadTo(10, 18, 2.5, 10);
        p.drawPath(eye);
        p.drawEllipse(QPointF(10, 10), 2.5, 2.5);
        if (kind == FieldIcon::eyeOff)
            p.drawLine(QPointF(4, 16), QPointF(16, 4));
        break;
    }
    }
    // Painting ends before the pixmap goes to the icon, so the icon gets the finished image.
    p.end();
    return QIcon(pm);
}

QIcon backArrowIcon(const QColor &color)
{
    constexpr int kSize = 48; // drawn at twice the shown 24 px
    QPixmap pm(kSize, kSize);
    pm.fill(Qt::transparent);
    pm.setDevicePixelRatio(2.0);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 2.0);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.drawLine(QPointF(5, 12), QPointF(19, 12));
    p.drawPolyline(QPolygonF({QPointF(11, 6), QPointF(5, 12), QPointF(11, 18)}));
    p.end();
    return QIcon(pm);
}
