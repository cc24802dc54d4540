#pragma once

// The lowest output volume (0.0..1.0) that call audio may play at, as the
// call side last asked the desktop host for; 0.0 until it asks. The call
// audio backend raises its output to this floor.
class CallOutputVolume {
public:
    static double floor();
    static void setFloor(double floor);
};
