/*
 * Each call passes one named request to the desktop host and uses nothing that comes back; only
 * the portrait layout sends arguments, its width and height.
 */
#include "services/desktop_call_window.h"

#include "platform/desktop_host.h"

namespace {
// "method" must be Latin-1 text, as the literals below are.
void request(const char *method, const QVariantMap &args = {})
{
    DesktopHost::instance().invoke(QString::fromLatin1(method), args);
}
} // namespace

QVariantMap DesktopCallWindow::portraitArgs()
{
    return QVariantMap{{QStringLiteral("width"), kCallWidth}, {QStringLiteral("height"), kCallHeight}};
}

void DesktopCallWindow::enterPortraitCallLayout() { request("enterCallLayout", portraitArgs()); }
void DesktopCallWindow::enterScreenShareLayout() { request("enterScreenShareLayout"); }
void DesktopCallWindow::exitPortraitCallLayout() { request("exitCallLayout"); }
void DesktopCallWindow::activate() { request("activate"); }
