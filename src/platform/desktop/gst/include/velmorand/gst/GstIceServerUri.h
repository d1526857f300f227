#pragma once

#include <string>

#include "velmorand/platform/PeerConnection.h"

namespace velmorand {

// A browser's ICE server URL ("stun:host:port", "turn:host:port?transport=udp", "turns:…") as
// webrtcbin takes it ("turn://user:password@host:port?transport=udp"): a TURN server's
// credentials, escaped, inside.
std::string gstIceServerUri(const std::string& url, const IceServer& server);

}  // namespace velmorand
