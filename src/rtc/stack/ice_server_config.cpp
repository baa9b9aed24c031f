// The ICE server list and its translation (see ice_server_config.h).
#include "rtc/stack/ice_server_config.h"

#include <string>

namespace tessel::rtc {

// With the host "h" the single URL is "stun:h:19302".
std::vector<IceServerConfig> default_ice_servers() {
    std::string url = "stun:";
    url.append(TESSEL_STUN_HOST).append(":").append(std::to_string(DEFAULT_STUN_PORT));
    return {IceServerConfig{{std::move(url)}, std::nullopt, std::nullopt}};
}

// The input is only read, and its URLs are copied, so the list can be used again.
std::vector<StackIceServer> to_stack_ice_servers(const std::vector<IceServerConfig>& servers) {
    std::vector<StackIceServer> stack;
    stack.reserve(servers.size());
    for (const auto& server : servers)
        stack.push_back(StackIceServer{server.urls, server.username.value_or(""), server.credential.value_or("")});
    return stack;
}

std::string mask_url_credentials(std::string_view url) {
    // The authority starts after "scheme://" or, for "stun:"/"turn:" URLs, after "scheme:".
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::size_t authority = colon + 1;
    if (url.substr(authority, 2) == "//") authority += 2;
    const std::size_t end = url.find_first_of("/?#", authority);
    // Stopping at the first '/', '?' or '#' keeps an '@' in a path or query from counting as the
    // end of credentials.
    const std::string_view host_part = url.substr(authority, end == std::string_view::npos ? url.npos : end - authority);
    // The last '@' is taken so that a password containing one is masked whole: "turn:u:p@q@h:1"
    // becomes "turn:***@h:1". The '@' itself comes from the kept tail.
    const std::size_t at = host_part.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, authority)) + "***" + std::string(url.substr(authority + at));
}

}  // namespace tessel::rtc
