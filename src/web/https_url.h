// An https address read into where a request goes and what it asks for. Used by the debug bundle upload (and by
// whoever is handed a whole https address rather than an origin).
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
    Invalid,      // no host, or an unclosed IPv6 bracket
    InvalidPort,  // a port that is not a number
};

struct HttpsUrl {
    HttpsAddress address;  // the Host header is the authority as written
    std::string target;    // path and query, "/" at least; the fragment is dropped
};

// The scheme's letter case does not matter; no port means 443.
Expected<HttpsUrl, HttpsUrlError> parse_https_url(std::string_view text);

}  // namespace tessel::web
