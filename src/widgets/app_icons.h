#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

// The marks of the app directory and the mini-app page, drawn so they
// depend on no icon font.
enum class AppGlyph {
    verified,  // a filled badge with a check
    pin,       // a filled push-pin
    pinOutline,
    reload,
};

// The glyph fitted into `box`.
void paintAppGlyph(QPainter &p, AppGlyph glyph, const QRectF &box, const QColor &color);
// The glyph in `color`, `px` logical pixels square, sharp at 2x.
QIcon appIcon(AppGlyph glyph, const QColor &color, int px = 22);
