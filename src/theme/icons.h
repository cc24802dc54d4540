#pragma once

#include "theme/icon_names.h"

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QRectF>

class QPainter;

// Every value, in declaration order (for tests and tools).
QList<Icon> allIcons();

// Paints `icon` fitted into `box` in `color` and leaves the painter as it was.
void paintIcon(QPainter &p, Icon icon, const QRectF &box, const QColor &color);

// `icon` in `color`, `px` logical pixels square, drawn at `dpr`. Pixmaps
// are cached by icon, colour, size and ratio: the same key returns the same
// pixmap (same cacheKey()). GUI thread only, as pixmaps are.
QPixmap iconPixmap(Icon icon, const QColor &color, int px, qreal dpr = 2.0);

// The cached pixmap as an icon; a disabled button shows the same drawing
// faded rather than Qt's grey filter.
QIcon makeIcon(Icon icon, const QColor &color, int px, qreal dpr = 2.0);
