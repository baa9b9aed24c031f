// How the program's fixed ICE settings meet webrtcbin and libnice: the one STUN server and the TURN servers as the
// stack takes them (URIs with the credentials inside), the candidates a peer may offer (UDP over IPv4 only) and
// the remote ".local" candidates it drops. Pure text work, used by the webrtcbin peer connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "rtc/peer_connection.h"

namespace tessel::gstreamer {

struct WebrtcbinIceServers {
    // "stun://host:port", or empty.
    std::string stun_server;
    // "turn://user:password@host:port?transport=udp" (user and password percent-encoded), in the given order.
    std::vector<std::string> turn_servers;
    // URLs left out (credentials masked), with the reason, for the log.
    std::vector<std::pair<std::string, std::string>> ignored;
};

// The first STUN URL becomes the stack's STUN server and later ones are ignored (webrtcbin takes one); "turn:" URLs
// become TURN servers; "turns:" URLs are ignored, because libnice would speak to them without TLS. An URL of any
// other form refuses the whole list (the error names it, masked).
Expected<WebrtcbinIceServers, std::string> to_webrtcbin_ice_servers(const std::vector<rtc::StackIceServer>& servers);

// The connection address of an "a=candidate:"/"candidate:" text (the fifth field), empty when there is none.
std::string_view candidate_address(std::string_view candidate);
// The transport field ("udp", "tcp"), empty when there is none.
std::string_view candidate_transport(std::string_view candidate);
bool is_mdns_candidate(std::string_view candidate);
// UDP over IPv4: the only local candidates a peer offers.
bool is_udp_ipv4_candidate(std::string_view candidate);

// The SDP text without its "a=candidate:" lines whose address is a ".local" name; `dropped` counts them.
std::string strip_mdns_candidates(std::string_view sdp, std::size_t& dropped);

// "%XX" for every byte outside the unreserved set of RFC 3986.
std::string percent_encode(std::string_view text);

}  // namespace tessel::gstreamer
