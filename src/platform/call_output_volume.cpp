#include "platform/call_output_volume.h"

#include <algorithm>
#include <cmath>

namespace {
double g_floor = 0.0;
}

double CallOutputVolume::floor()
{
    return g_floor;
}

void CallOutputVolume::setFloor(double floor)
{
    g_floor = std::isnan(floor) ? 0.0 : std::clamp(floor, 0.0, 1.0);
}
