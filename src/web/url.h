// The one URL parser: absolute URLs read the way a browser reads them (surrounding spaces and controls ignored,
// tabs and line breaks dropped, backslashes and any run of slashes after a web scheme taken as "//", characters a
// URL may not hold percent-encoded), then checked by Boost.URL's grammar. Used by the secure WebSocket client's
// address reader, the speech ticket check and the sign-in callback, so what one accepts the others read alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace tessel::web {

struct WebUrl {
    std::string scheme;     // lower-cased
    std::string host;       // percent-decoded, letter case kept; an IPv6 address without its brackets
    std::string authority;  // host and port as written ("[::1]:8443"), without user information
    std::string written_host;  // the host as written: an IPv6 address in brackets, escapes kept
    std::uint16_t port = 0;  // the port written, or the scheme's default (0 for a scheme without one)
    bool user_info = false;  // the address names a user ("user:pw@")
    // Nothing follows the authority: no path (not even "/"), no query, no fragment ("https://h.example:8443").
    bool bare = false;
    // The path with "." and ".." segments resolved ("/" at least for a web scheme); escapes stay as written.
    std::string path;
    std::optional<std::string> query;  // after "?", still encoded

    // The path and query of a request: "/media?t=1".
    std::string target() const;
    // The Host header of a request: the host as written, and the port unless it is the scheme's default.
    std::string host_header() const;
};

// Why a text is not a URL.
enum class UrlFault {
    NoScheme,  // not an absolute URL: no scheme, or not a valid one
    Port,      // a web scheme's port that is not a number of at most 65535
    Invalid,   // anything else: no host or an invalid one, an unclosed bracket, what the grammar refuses
};

struct UrlRefusal {
    std::string scheme;  // lower-cased; empty when there is none
    UrlFault fault = UrlFault::Invalid;
};

// The scheme's default port: 443 for https and wss, 80 for http and ws, 21 for ftp, else 0.
std::uint16_t default_port(std::string_view scheme);

// The parts of an absolute URL, or none when the text is not one. The web schemes (http, https, ws, wss, ftp)
// need a host (no forbidden character once decoded, an IPv4 address in range when its last label is a number, a
// bracketed IPv6 address) and a port of at most 65535 (empty means the default); file may have an empty host;
// other schemes need only a valid scheme and take any rest (kept whole in `path`).
Expected<WebUrl, UrlRefusal> read_url(std::string_view text);

// read_url without the reason.
std::optional<WebUrl> parse_url(std::string_view text);

}  // namespace tessel::web
