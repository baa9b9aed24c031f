// An https address read into where a request goes and what it asks for, by the one URL parser (url.h). Used by the
// debug bundle upload, the updater and the account's service origin (whoever is handed a whole https address).
#pragma once

#include <string>
#include <string_view>

#include "core/expected.h"
#include "web/https_client.h"

namespace tessel::web {

// Why a text is not an address HTTPS requests may go to.
enum class HttpsUrlError {
    NotHttps,     // another scheme, or no scheme at all
    UserInfo,     // "https://user@host/"
    Invalid,      // no host or an invalid one, an unclosed IPv6 bracket
    InvalidPort,  // a port that is not a number of at most 65535
};

struct HttpsUrl {
    // The Host header is the host as written, with the port unless it is 443.
    HttpsAddress address;
    std::string target;  // path and query, "/" at least; the fragment is dropped
    // Nothing follows host and port: an origin ("https://host" or "https://host:port").
    bool origin = false;
};

// Read as a browser reads it (surrounding spaces ignored, the scheme's letter case of no account); no port, or an
// empty one, means 443.
Expected<HttpsUrl, HttpsUrlError> parse_https_url(std::string_view text);

}  // namespace tessel::web
