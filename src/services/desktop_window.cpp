/*
 * Asks the desktop host to resize the window to one of two layouts. Size, mode name and a fixed
 * centring flag go into one argument map, which is built apart from the sending, so it can be
 * looked at without resizing anything.
 */
#include "services/desktop_window.h"

#include "platform/desktop_host.h"

namespace {
QVariantMap sizeArgs(double width, double height, const char *mode)
{
    return QVariantMap{{QStringLiteral("width"), width},
                       {QStringLiteral("height"), height},
                       {QStringLiteral("center"), true},
                       {QStringLiteral("mode"), QString::fromLatin1(mode)}};
}

void request(const QVariantMap &args)
{
    // A host that does not answer leaves the window as it is.
    DesktopHost::instance().invoke(QStringLiteral("setWindowSize"), args);
}
} // namespace

QVariantMap DesktopWindow::loginSizeArgs() { return sizeArgs(480.0, 700.0, "login"); }
QVariantMap DesktopWindow::mainSizeArgs() { return sizeArgs(1000.0, 700.0, "main"); }
void DesktopWindow::applyLoginSize() { request(loginSizeArgs()); }
void DesktopWindow::applyMainSize() { request(mainSizeArgs()); }
