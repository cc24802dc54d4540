#pragma once

#include <QSize>

// The sizes the client gives its one window, in logical pixels.
namespace WindowSizes {
inline constexpr QSize login{480, 700};
inline constexpr QSize main{1000, 700};
// The portrait call window; the call page frames its surface to it in a
// wider window.
inline constexpr QSize call{390, 680};
// The smallest window the call page stays whole in.
inline constexpr QSize callMinimum{280, 420};
// Landscape, for shared screen content.
inline constexpr QSize screenShare{960, 640};
} // namespace WindowSizes

// What the client asks of the window it runs in. The app implements it on
// its main window; code that has none (tests, the headless peer) passes
// null and skips the request. No request fails its caller: a window that
// cannot follow stays as it is.
class WindowHost {
public:
    virtual ~WindowHost() = default;

    // A plain layout (sign-in, main), centred on the screen. Ends any call
    // layout without restoring the geometry from before it.
    virtual void setSize(QSize size) = 0;
    // The portrait call window, keeping the window's centre; the geometry
    // from before the first call layout is remembered.
    virtual void enterCallLayout() = 0;
    // The screen-share window, the same way.
    virtual void enterShareLayout() = 0;
    // Back to the remembered geometry; nothing without a call layout.
    virtual void exitCallLayout() = 0;
    // Brings the window to the front (an incoming call, a profile link).
    virtual void activate() = 0;
    // Call audio plays at least at this volume (0.0..1.0; outside values
    // are clamped, not a number counts as 0.0).
    virtual void ensureCallOutputVolume(double floor) = 0;
};
