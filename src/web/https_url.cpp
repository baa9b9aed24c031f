// Reading an https address. See https_url.h.
#include "web/https_url.h"

#include <boost/beast/core/string.hpp>

namespace tessel::web {

Expected<HttpsUrl, HttpsUrlError> parse_https_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size() || !boost::beast::iequals(url.substr(0, scheme.size()), scheme))
        return Unexpected(HttpsUrlError::NotHttps);
    std::string_view rest = url.substr(scheme.size());
    const size_t authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos) return Unexpected(HttpsUrlError::UserInfo);
    HttpsUrl out;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return Unexpected(HttpsUrlError::Invalid);
        out.address.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Unexpected(HttpsUrlError::Invalid);
            port = after.substr(1);
        }
    } else {
        const size_t colon = authority.find(':');
        out.address.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (out.address.host.empty()) return Unexpected(HttpsUrlError::Invalid);
    if (!port.empty() && port.find_first_not_of("0123456789") != std::string_view::npos)
        return Unexpected(HttpsUrlError::InvalidPort);
    out.address.port = port.empty() ? "443" : std::string(port);
    out.address.host_header = std::string(authority);
    if (const size_t fragment = path.find('#'); fragment != std::string_view::npos) path = path.substr(0, fragment);
    out.target = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    return out;
}

}  // namespace tessel::web
