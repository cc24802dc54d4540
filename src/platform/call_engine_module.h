#pragma once

#include "platform/webrtc_engine.h"

#include <memory>

// The GStreamer call engine is a module the first call loads, so a start of
// the client maps none of GStreamer's libraries. None when the module is
// missing or refuses to load (the reason is logged); calls then say they
// are not available.
std::unique_ptr<WebRtcEngine> loadCallEngine();
