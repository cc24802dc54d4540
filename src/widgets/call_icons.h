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
// A handset upright (answer), filled.
void paintPhone(QPainter &p, const QRectF &box, const QColor &color);
// A microphone; `off` strikes it through.
void paintMicrophone(QPainter &p, const QRectF &box, const QColor &color, bool off);
// A loudspeaker with one wave (down) or two (up).
void paintVolume(QPainter &p, const QRectF &box, const QColor &color, bool up);
// A monitor with an arrow up (share) or a cross (stop sharing).
void paintScreenShare(QPainter &p, const QRectF &box, const QColor &color, bool stop);
// A chevron pointing down.
void paintChevronDown(QPainter &p, const QRectF &box, const QColor &color);
} // namespace CallIcons
