#pragma once

class CallProvider;
class Navigator;

// Gives the call orchestration its pages on the root navigator: the call
// page pushed, removed by itself wherever it is, and snack bars over the
// window. Null undoes it.
void installCallPages(CallProvider *calls, Navigator *navigator);
