// An IPv4 or IPv6 socket address parsed from the standard textual forms (no host names, no scope ids).
// Used by graph validation for a network sender's target and by the network sender that sends to it.
#include "graph/socket_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace tessel {

std::optional<SocketAddress> parse_socket_address(std::string_view ip, std::uint16_t port) {
    // inet_pton needs a terminated text; an embedded NUL would cut it short, so refuse it first.
    if (ip.empty() || ip.size() > 64 || ip.find('\0') != std::string_view::npos) return std::nullopt;
    std::string text(ip);
    SocketAddress out;
    out.port = port;
    if (inet_pton(AF_INET, text.c_str(), out.octets.data()) == 1) return out;
    if (inet_pton(AF_INET6, text.c_str(), out.octets.data()) == 1) {
        out.is_v6 = true;
        return out;
    }
    return std::nullopt;
}

std::string SocketAddress::address_text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(is_v6 ? AF_INET6 : AF_INET, octets.data(), buf, sizeof buf);
    return buf;
}

std::string SocketAddress::to_string() const {
    std::string address = address_text();
    if (is_v6) return "[" + address + "]:" + std::to_string(port);
    return address + ":" + std::to_string(port);
}

}  // namespace tessel
