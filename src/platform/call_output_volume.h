#pragma once

#include <functional>

// The lowest output volume (0.0..1.0) that call audio may play at, as the
// call side last asked the desktop host for; 0.0 until it asks. The call
// audio backend raises its own playback stream to this floor, never the
// desktop's master volume. Qt thread only.
class CallOutputVolume {
public:
    static double floor();
    // Tells every listener, also when the value is unchanged: each request
    // asserts the floor again.
    static void setFloor(double floor);

    using Listener = std::function<void(double floor)>;
    static int addListener(Listener listener);
    static void removeListener(int id);
};
