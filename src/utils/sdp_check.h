#pragma once

#include <QString>

#include <optional>

// A first reading of a session description from the other side, before any
// of it reaches the call: a text that cannot be a WebRTC offer is turned away
// while the running session is still untouched.
namespace SdpCheck {

// Why `sdp` (already normalised to CRLF lines) cannot be a WebRTC offer, or
// none when it can: "v=0" first, then origin, session name and timing lines;
// every line "<letter>=<value>" (the value may be blank or empty); at least
// one well-formed m-line
// (audio, video or application, a port, a protocol, a format); and ICE
// credentials and a DTLS fingerprint, for the session or for every m-line.
std::optional<QString> offerFault(const QString &sdp);

// Whether an ICE candidate ("candidate:..." or "a=candidate:...") gives its
// address as an IP literal. A name (an mDNS ".local" one or any other)
// would be resolved, which sends a look-up to the network.
bool candidateHasAddressLiteral(const QString &candidate);
// The description without the candidate lines that name their address.
QString withoutNamedCandidates(const QString &sdp);

} // namespace SdpCheck
