#pragma once

#include <QCoroTask>

// The call side's audio request to the desktop host: keep the output that
// call audio plays on at least at a volume floor. Never fails.
class DesktopMediaPermission {
public:
    // Sends "ensureCallOutputVolume" with the floor clamped to 0.0..1.0 (a
    // value that is not a number counts as 0.0).
    static QCoro::Task<void> ensureCallOutputAudible(double floor);
    static double clampFloor(double floor);
};
