// The one place a peer connection of the program is made: the given ICE servers, translated, on the stack's fixed
// settings (UDP over IPv4 only, no ".local" candidates, data channels only). Called by the handshake steps.
#pragma once

#include <memory>
#include <vector>

#include "core/audio_error.h"
#include "rtc/stack/ice_server_config.h"

namespace tessel::rtc {

// A Stream error "new peer connection: {reason}" when the stack refuses.
Awaitable<Expected<std::shared_ptr<PeerConnection>, AudioError>> new_peer_connection(
    PeerConnectionFactory& factory, const std::vector<IceServerConfig>& ice_servers);

}  // namespace tessel::rtc
