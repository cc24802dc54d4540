#pragma once

class CallProvider;
class Navigator;
class WindowHost;

// Gives the call orchestration its pages on the root navigator: the call
// page pushed, removed by itself wherever it is, and snack bars over the
// window. The page's layout wishes go to the window, which leaves the call
// layouts when the page is gone. Null navigator undoes it.
void installCallPages(CallProvider *calls, Navigator *navigator, WindowHost *window = nullptr);
