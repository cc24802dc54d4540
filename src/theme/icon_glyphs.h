#pragma once

#include "theme/icon_names.h"

#include <QColor>
#include <QRectF>

class QPainter;

// The two halves of the icon painter. Line glyphs are drawn on a square grid
// the painter is scaled to; shape glyphs are laid out from the box itself
// (their strokes keep a floor in pixels, so small ones do not thin out).
namespace IconGlyphs {
// The side of the grid `icon` is drawn on, or 0 if it is a shape glyph.
qreal gridOf(Icon icon);
// Draws a line glyph on its grid; the painter is already scaled to it.
void paintOnGrid(QPainter &p, Icon icon, const QColor &color);
// Draws a shape glyph into `box`.
void paintInBox(QPainter &p, Icon icon, const QRectF &box, const QColor &color);
} // namespace IconGlyphs
