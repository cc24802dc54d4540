// The ICE server list of /call/ice-servers, as the call reads it: flattened
// to one address per entry, then turned into the engine's STUN and TURN
// addresses.

#include "fuzz_entry.h"

#include "plugins/gstcall/gst_webrtc_engine.h"
#include "platform/webrtc_engine.h"
#include "services/calls/call_signaling_service.h"

namespace {
void exercise(const QJsonObject &reply)
{
    CallSignalingService::IceServers entries;
    for (const QJsonValue &item : reply.value(QStringLiteral("iceServers")).toArray())
        if (item.isObject())
            entries << item.toObject();
    // The list may also come bare, as one entry.
    entries << reply;
    const CallSignalingService::IceServers flat = CallSignalingService::flattenIceServers(entries);
    QList<IceServer> servers;
    for (const QJsonObject &entry : flat) {
        const IceServer server = IceServer::fromJson(entry);
        // Flattened entries carry one address each.
        Fuzz::require(server.urls.size() == 1);
        servers << server;
    }
    (void)GstWebRtcEngine::stunServerUri(servers);
    (void)GstWebRtcEngine::turnServerUris(servers);
}
} // namespace

FUZZ_EACH_JSON_OBJECT(Fuzz::noSetUp, exercise)
