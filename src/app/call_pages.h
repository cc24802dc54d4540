#pragma once

#include "ports/call_view.h"
#include "screens/call_screen.h"

#include <QPointer>

class CallProvider;
class MediaSource;
class Navigator;
class WindowHost;

// Gives the call orchestration its pages on the root navigator: the call
// page pushed, removed by itself wherever it is, and snack bars over the
// window. The page's layout wishes go to the window, which leaves the call
// layouts when the page is gone. Returns the view of the call that the
// pages (and the bubble) read (the provider); null navigator undoes it and
// returns null. The pages draw the peer's picture from `media`.
CallView *installCallPages(CallProvider *calls, Navigator *navigator, WindowHost *window = nullptr,
                           CallScreen::Timings timings = {}, MediaSource *media = nullptr);
