// The ICE settings of the webrtcbin stack as text (see webrtc_ice_settings.h).
#include "platform/gstreamer/webrtc_ice_settings.h"

#include "platform/gstreamer/sdp_lines.h"

#include <arpa/inet.h>

#include "rtc/stack/ice_server_config.h"

namespace tessel::gstreamer {

namespace {

// The URL's scheme ("stun", "turn", ...) and what follows "scheme:" (and "//", when written).
std::pair<std::string, std::string_view> split_scheme(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return {{}, url};
    std::string scheme(url.substr(0, colon));
    for (auto& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string_view rest = url.substr(colon + 1);
    if (rest.starts_with("//")) rest.remove_prefix(2);
    return {scheme, rest};
}

// The field `index` (0-based) of a candidate text split at white space, after "a=" and "candidate:".
std::string_view candidate_field(std::string_view candidate, std::size_t index) {
    if (candidate.starts_with("a=")) candidate.remove_prefix(2);
    std::size_t field = 0;
    std::size_t at = 0;
    while (at < candidate.size()) {
        while (at < candidate.size() && (candidate[at] == ' ' || candidate[at] == '\t')) ++at;
        if (at >= candidate.size()) break;
        std::size_t end = at;
        while (end < candidate.size() && candidate[end] != ' ' && candidate[end] != '\t' && candidate[end] != '\r' &&
               candidate[end] != '\n')
            ++end;
        if (field == index) return candidate.substr(at, end - at);
        ++field;
        at = end;
    }
    return {};
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// "host[:port][?transport=udp|tcp]" of a "turns:" URL; none when the host, port or transport cannot be read.
std::optional<std::pair<TlsRelay, std::string>> parse_turns(std::string_view rest) {
    std::string transport = "tcp";
    if (const std::size_t query = rest.find('?'); query != std::string_view::npos) {
        std::string_view params = rest.substr(query + 1);
        rest = rest.substr(0, query);
        while (!params.empty()) {
            const std::size_t amp = params.find('&');
            const std::string_view param = params.substr(0, amp);
            params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
            if (lower(param.substr(0, 10)) == "transport=") transport = lower(param.substr(10));
        }
        if (transport != "tcp" && transport != "udp") return std::nullopt;
    }
    TlsRelay relay;
    std::string_view port;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        relay.host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
        port = rest.empty() ? std::string_view{} : rest.substr(1);
    } else {
        const std::size_t colon = rest.find(':');
        relay.host = std::string(rest.substr(0, colon));
        port = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    if (relay.host.empty() || relay.host.find_first_of("/[]") != std::string::npos) return std::nullopt;
    if (!port.empty() || rest.ends_with(':')) {
        unsigned value = 0;
        for (const char c : port) {
            if (c < '0' || c > '9' || value > 6553) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (port.empty() || value == 0 || value > 65535) return std::nullopt;
        relay.port = static_cast<std::uint16_t>(value);
    }
    return std::pair{std::move(relay), transport};
}

bool ends_with_local(std::string_view address) {
    if (address.size() < 6) return false;
    std::string tail(address.substr(address.size() - 6));
    for (auto& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return tail == ".local";
}

}  // namespace

// "turn://user:password@" (both percent-encoded) and the server with its query.
std::string turn_uri(std::string_view username, std::string_view credential, std::string_view server) {
    return "turn://" + percent_encode(username) + ":" + percent_encode(credential) + "@" + std::string(server);
}

std::string percent_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

Expected<WebrtcbinIceServers, std::string> to_webrtcbin_ice_servers(const std::vector<rtc::StackIceServer>& servers) {
    WebrtcbinIceServers result;
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            const auto [scheme, rest] = split_scheme(url);
            if (rest.empty() || rest.find_first_of(" \t\r\n@") != std::string_view::npos)
                return Unexpected("unsupported ICE server URL " + rtc::mask_url_credentials(url));
            if (scheme == "stun") {
                if (result.stun_server.empty()) result.stun_server = "stun://" + std::string(rest);
                else result.ignored.emplace_back(rtc::mask_url_credentials(url), "only one STUN server is used");
            } else if (scheme == "turn") {
                result.turn_servers.push_back(turn_uri(server.username, server.credential, rest));
            } else if (scheme == "turns") {
                auto parsed = parse_turns(rest);
                if (!parsed) return Unexpected("unsupported ICE server URL " + rtc::mask_url_credentials(url));
                auto& [relay, transport] = *parsed;
                if (transport == "udp") {
                    const bool bracketed = relay.host.find(':') != std::string::npos;
                    result.unhandled.push_back("turns:" + (bracketed ? "[" + relay.host + "]" : relay.host) + ":" +
                                               std::to_string(relay.port) + "?transport=udp");
                    continue;
                }
                relay.username = server.username;
                relay.credential = server.credential;
                result.tls_relays.push_back(std::move(relay));
            } else if (scheme == "stuns") {
                result.ignored.emplace_back(rtc::mask_url_credentials(url), "STUN over TLS is not supported");
            } else {
                return Unexpected("unsupported ICE server URL " + rtc::mask_url_credentials(url));
            }
        }
    }
    return result;
}

std::string bridge_turn_server(const TlsRelay& relay, std::uint16_t port) {
    return turn_uri(relay.username, relay.credential, "127.0.0.1:" + std::to_string(port) + "?transport=tcp");
}

std::string_view candidate_address(std::string_view candidate) { return candidate_field(candidate, 4); }
std::string_view candidate_transport(std::string_view candidate) { return candidate_field(candidate, 2); }

bool is_mdns_candidate(std::string_view candidate) { return ends_with_local(candidate_address(candidate)); }

bool is_udp_ipv4_candidate(std::string_view candidate) {
    const std::string_view transport = candidate_transport(candidate);
    if (transport.size() != 3 || (transport[0] | 0x20) != 'u' || (transport[1] | 0x20) != 'd' ||
        (transport[2] | 0x20) != 'p')
        return false;
    const std::string address(candidate_address(candidate));
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

std::string strip_mdns_candidates(std::string_view sdp, std::size_t& dropped) {
    dropped = 0;
    return rewrite_sdp_lines(sdp, [&](std::string_view line, std::string& out) {
        if (line.starts_with("a=candidate:") && is_mdns_candidate(line))
            ++dropped;
        else
            out.append(line);
    });
}

}  // namespace tessel::gstreamer
