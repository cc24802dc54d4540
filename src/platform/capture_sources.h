#pragma once

#include <QByteArray>
#include <QList>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <optional>

// A screen or window that can be sent in a call instead of the camera.
struct CaptureSource {
    enum class Kind { screen, window };
    // "screen:<x>,<y>,<w>,<h>" (an area of the X screen) or "window:<xid>".
    QString id;
    QString name;
    Kind kind = Kind::screen;
    // Encoded picture (PNG), possibly empty.
    QByteArray thumbnail;
};

// Lists what can be captured, with thumbnails of about the given size.
// Throws AppError when the desktop cannot be asked.
using CaptureSourceLister = std::function<QList<CaptureSource>(QSize thumbnailSize)>;

namespace CaptureSources {
// The screens Qt knows and, on X11, the windows of the window manager's
// client list (none without a window manager).
QList<CaptureSource> listDesktop(QSize thumbnailSize);

// What a source id names, for the capture element.
struct Target {
    CaptureSource::Kind kind = CaptureSource::Kind::screen;
    QRect area;           // screens
    quint32 windowId = 0; // windows
};
// None for an id that is not one of the two forms (or a zero-sized area).
std::optional<Target> parseId(const QString &id);
QString screenId(const QRect &area);
QString windowId(quint32 xid);
} // namespace CaptureSources
