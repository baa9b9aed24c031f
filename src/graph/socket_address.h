// An IPv4 or IPv6 socket address parsed from the standard textual forms (no host names, no scope ids).
// Used by graph validation for a network sender's target and by the network sender that sends to it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessel {

struct SocketAddress {
    bool is_v6 = false;
    // IPv4: the first four bytes; IPv6: all sixteen. Network byte order.
    std::array<std::uint8_t, 16> octets{};
    std::uint16_t port = 0;

    // "192.168.1.10:5004" or "[::1]:5004".
    std::string to_string() const;
    // The address alone: "192.168.1.10" or "::1".
    std::string address_text() const;

    bool operator==(const SocketAddress&) const = default;
};

// Parses dotted-quad IPv4 or textual IPv6 (flow information and scope id 0); none for anything else.
// The text is taken as is: callers trim it first.
std::optional<SocketAddress> parse_socket_address(std::string_view ip, std::uint16_t port);

}  // namespace tessel
