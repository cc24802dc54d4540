// The entry of the GStreamer call engine module; the client loads it with
// the first call (platform/call_engine_module).
#include "plugins/gstcall/gst_webrtc_engine.h"

extern "C" Q_DECL_EXPORT WebRtcEngine *yurntesk_create_call_engine()
{
    return new GstWebRtcEngine();
}
