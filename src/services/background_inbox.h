#pragma once

// What the UI tells the background poller; class-level operations over
// preference keys. Failures are ignored.
class BackgroundInbox {
public:
    static void setUiInForeground(bool foreground);
};
