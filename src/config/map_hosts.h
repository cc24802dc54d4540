#pragma once

#include <QString>

// The hosts of the map services a location message uses. They are settings
// with nothing built in: without a host, its part of the location is left out.
namespace MapHosts {
// Static map pictures: YURNTESK_STATIC_MAP_HOST from the environment (the
// demo's devserver), else the "yurntesk_static_map_host" preference. Empty
// unless it is a host with an optional port and nothing else.
QString staticMapHost();
// The two web maps pages, from their preferences (trimmed).
QString webMapsHost();
QString webMapsAltHost();

// Where a host's pages are: "https://" and the host, or plain "http://" for
// a loopback host (a devserver on this computer). Empty when `host` is not a
// host with an optional port.
QString originOf(const QString &host);
} // namespace MapHosts
