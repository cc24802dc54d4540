/*
 * Forwards named calls to one installed handler, and turns a missing handler or a std::exception
 * thrown by it into a plain false.
 */
#include "platform/desktop_host.h"

#include "platform/logging.h"

#include <exception>

DesktopHost &DesktopHost::instance()
{
    static DesktopHost host;
    return host;
}

bool DesktopHost::invoke(const QString &method, const QVariantMap &args)
{
    if (!m_handler)
        return false;
    try {
        m_handler(method, args);
        return true;
    } catch (const std::exception &e) {
        qCDebug(lcPlatform) << "desktop host call failed:" << method << e.what();
        return false;
    }
}
