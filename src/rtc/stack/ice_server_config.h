// The ICE servers a peer connection is given: the program's record of one server, the default list (one public
// STUN server, a build setting) and its translation into the stack's entries. Used by the rooms, the manual
// handshake commands and new_peer_connection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "account/dashboard_input.h"
#include "rtc/stack/peer_connection.h"

namespace tessel::rtc {

// One ICE server: STUN or TURN URLs in the given order, and the TURN user name and password when there are any.
// The account reads it from the dashboard-input service's answers.
using IceServerConfig = account::IceServerConfig;

// The port of the default STUN server.
inline constexpr int DEFAULT_STUN_PORT = 19302;

// A new list holding one entry: "stun:<host>:19302" (the host is the build setting TESSEL_STUN_HOST), no
// credentials, no TURN relay.
std::vector<IceServerConfig> default_ice_servers();

// One stack entry per input entry, same order; absent user names and credentials become empty texts.
std::vector<StackIceServer> to_stack_ice_servers(const std::vector<IceServerConfig>& servers);

// The URL with any "user:password@" part replaced by "***@", for logs and errors.
std::string mask_url_credentials(std::string_view url);

}  // namespace tessel::rtc
