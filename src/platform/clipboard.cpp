/*
 * Routes clipboard access through one replaceable object, falling back to a desktop implementation
 * that forwards to Qt's clipboard.
 */
#include "platform/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace {
Clipboard *g_installed = nullptr;
} // namespace

Clipboard &Clipboard::instance()
{
    static DesktopClipboard desktop;
    return g_installed ? *g_installed : desktop;
}

void Clipboard::setInstance(Clipboard *clipboard)
{
    // Only the pointer is kept: the caller keeps the object alive while it is installed, and null
    // brings the desktop one back.
    g_installed = clipboard;
}

QString DesktopClipboard::text() const
{
    return QGuiApplication::clipboard()->text();
}

QImage DesktopClipboard::image() const
{
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    if (!data || !data->hasImage())
        return {};
    return qvariant_cast<QImage>(data->imageData());
}

void DesktopClipboard::setText(const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
}
