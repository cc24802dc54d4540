#include "services/desktop_media_permission.h"

#include "platform/desktop_host.h"

#include <QVariantMap>

#include <algorithm>
#include <cmath>

double DesktopMediaPermission::clampFloor(double floor)
{
    if (std::isnan(floor))
        return 0.0;
    return std::clamp(floor, 0.0, 1.0);
}

QCoro::Task<void> DesktopMediaPermission::ensureCallOutputAudible(double floor)
{
    const QVariantMap args{{QStringLiteral("floor"), clampFloor(floor)}};
    // The host's answer carries nothing; a host that does not answer is ignored.
    DesktopHost::instance().invoke(QStringLiteral("ensureCallOutputVolume"), args);
    co_return;
}
