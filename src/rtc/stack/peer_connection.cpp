// The state names of the peer connection interface (see peer_connection.h), for logs and session state.
#include "rtc/stack/peer_connection.h"

namespace tessel::rtc {

// Maps connection and data channel states to fixed lower-case names. The views point at string
// literals, so they stay valid for the whole run and callers may keep them.
std::string_view peer_connection_state_name(PeerConnectionState state) {
    switch (state) {
    case PeerConnectionState::Unspecified: return "unspecified";
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that checks enum switches can point out a newly added state.
    return "unspecified";
}

std::string_view data_channel_state_name(DataChannelState state) {
    switch (state) {
    case DataChannelState::Unspecified: return "unspecified";
    case DataChannelState::Connecting: return "connecting";
    case DataChannelState::Open: return "open";
    case DataChannelState::Closing: return "closing";
    case DataChannelState::Closed: return "closed";
    }
    return "unspecified";
}

}  // namespace tessel::rtc
