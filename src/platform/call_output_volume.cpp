/*
 * Keeps one process-wide volume floor between 0 and 1 and tells its listeners on each set, even
 * when the value is the same. Adding a listener does not call it.
 */
#include "platform/call_output_volume.h"

#include <QMap>

#include <algorithm>
#include <cmath>

namespace {
double g_floor = 0.0;
int g_nextListener = 0;

QMap<int, CallOutputVolume::Listener> &listeners()
{
    static QMap<int, CallOutputVolume::Listener> map;
    return map;
}
} // namespace

double CallOutputVolume::floor()
{
    return g_floor;
}

void CallOutputVolume::setFloor(double floor)
{
    // NaN is caught first because clamp would let it through; 1.5 becomes 1.
    g_floor = std::isnan(floor) ? 0.0 : std::clamp(floor, 0.0, 1.0);
    // A listener may remove itself while it runs.
    const QMap<int, Listener> copy = listeners();
    for (const Listener &listener : copy)
        listener(g_floor);
}

int CallOutputVolume::addListener(Listener listener)
{
    const int id = ++g_nextListener;
    listeners().insert(id, std::move(listener));
    return id;
}

void CallOutputVolume::removeListener(int id)
{
    listeners().remove(id);
}
