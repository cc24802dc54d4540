#pragma once

#include <QVariantMap>

// The call page's window layouts, asked of the desktop host over
// "yurntesk/desktop". Never fail: a host that does not answer leaves the
// window as it is.
class DesktopCallWindow {
public:
    static constexpr double kCallWidth = 390.0;
    static constexpr double kCallHeight = 680.0;

    // "enterCallLayout": the portrait call window, 390 x 680.
    static void enterPortraitCallLayout();
    // "enterScreenShareLayout": a window shaped for shared screen content.
    static void enterScreenShareLayout();
    // "exitCallLayout": back to the layout from before the call.
    static void exitPortraitCallLayout();
    // "activate": brings the window to the front for an incoming call.
    static void activate();

    static QVariantMap portraitArgs();
};
