#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

// Line icons of the call side, drawn rather than shipped as files so they
// stay sharp at every scale.
namespace CallIcons {
// A handset lying down (hang up), filled.
void paintCallEnd(QPainter &p, const QRectF &box, const QColor &color);
// A monitor on a stand.
void paintMonitor(QPainter &p, const QRectF &box, const QColor &color);
// A window with a title bar.
void paintWindow(QPainter &p, const QRectF &box, const QColor &color);
} // namespace CallIcons
