// How the program's fixed ICE settings meet webrtcbin and libnice: the one STUN server and the TURN servers as the
// stack takes them (URIs with the credentials inside), the "turns:" relays that reach it through our TLS bridge,
// the candidates a peer may offer (UDP over IPv4 only) and the remote ".local" candidates it drops. Pure text work,
// used by the webrtcbin peer connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "rtc/stack/peer_connection.h"

namespace tessel::gstreamer {

// A "turns:" relay: libnice would speak to it without TLS, so the stack is given a loopback bridge in its place.
struct TlsRelay {
    std::string host;  // without brackets for an IPv6 literal
    std::uint16_t port = 5349;
    std::string username;
    std::string credential;

    bool operator==(const TlsRelay&) const = default;
};

struct WebrtcbinIceServers {
    // "stun://host:port", or empty.
    std::string stun_server;
    // "turn://user:password@host:port?transport=udp" (user and password percent-encoded), in the given order.
    std::vector<std::string> turn_servers;
    std::vector<TlsRelay> tls_relays;
    // "turns:" URLs with transport udp, which no relay gathering handles (credentials masked), for the warning.
    std::vector<std::string> unhandled;
    // URLs left out (credentials masked), with the reason, for the log.
    std::vector<std::pair<std::string, std::string>> ignored;
};

// The first STUN URL becomes the stack's STUN server and later ones are ignored (webrtcbin takes one); "turn:" URLs
// become TURN servers; "turns:" URLs (transport tcp, the default, port 5349 by default) become TLS relays, and those
// with transport udp are unhandled. An URL of any other form refuses the whole list (the error names it, masked).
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

// "turn://user:password@<server>", user and password percent-encoded.
std::string turn_uri(std::string_view username, std::string_view credential, std::string_view server);
// The TURN URI webrtcbin is given for a relay's loopback bridge: TURN over TCP to 127.0.0.1:`port`.
std::string bridge_turn_server(const TlsRelay& relay, std::uint16_t port);

}  // namespace tessel::gstreamer
