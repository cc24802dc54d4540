#pragma once

#include <QVariantMap>

// The two window layouts the client asks the desktop host for. Never fail.
class DesktopWindow {
public:
    static void applyLoginSize();
    static void applyMainSize();

    // The arguments of "setWindowSize" for each layout.
    static QVariantMap loginSizeArgs();
    static QVariantMap mainSizeArgs();
};
