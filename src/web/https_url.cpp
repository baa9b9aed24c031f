// Reading an https address. See https_url.h.
#include "web/https_url.h"

#include "web/url.h"

namespace tessel::web {

Expected<HttpsUrl, HttpsUrlError> parse_https_url(std::string_view text) {
    auto url = read_url(text);
    if (!url) {
        const UrlRefusal& refusal = url.error();
        if (refusal.scheme != "https") return Unexpected(HttpsUrlError::NotHttps);
        return Unexpected(refusal.fault == UrlFault::Port ? HttpsUrlError::InvalidPort : HttpsUrlError::Invalid);
    }
    if (url->scheme != "https") return Unexpected(HttpsUrlError::NotHttps);
    // User information is refused rather than dropped, as HttpsUrl has no place to carry it.
    if (url->user_info) return Unexpected(HttpsUrlError::UserInfo);
    HttpsUrl out;
    out.address.host = url->host;
    out.address.port = std::to_string(url->port);
    out.address.host_header = url->host_header();
    out.target = url->target();
    out.origin = url->bare;
    return out;
}

}  // namespace tessel::web
