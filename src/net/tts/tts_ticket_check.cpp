// The checks a ticket answer must pass before a session may use it: secure WebSocket addresses, a token, the
// requested event and language, non-blank demand values and the one accepted audio format. Run by the ticket request.
#include "net/tts/tts_ticket_check.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/normalize_language_tag.h"
#include "core/white_space.h"

namespace tessel::net {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Code points the WHATWG parser refuses in a domain (after percent-decoding, which a valid escape passes).
bool forbidden_in_host(unsigned char c) {
    if (c <= 0x20 || c == 0x7f) return true;
    constexpr std::string_view forbidden = "#/:<>?@[\\]^|";
    return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_host(std::string_view host, bool may_be_empty) {
    if (host.empty()) return may_be_empty;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        std::string_view inside = host.substr(1, host.size() - 2);
        return std::all_of(inside.begin(), inside.end(), [](char c) { return is_hex_digit(c) || c == ':' || c == '.'; }) &&
               inside.find(':') != std::string_view::npos;
    }
    for (std::size_t i = 0; i < host.size(); ++i) {
        auto c = static_cast<unsigned char>(host[i]);
        if (c == '%') {
            if (i + 2 >= host.size() || !is_hex_digit(host[i + 1]) || !is_hex_digit(host[i + 2])) return false;
            c = static_cast<unsigned char>(std::stoi(std::string(host.substr(i + 1, 2)), nullptr, 16));
            i += 2;
            if (c == '%') return false;
        }
        if (forbidden_in_host(c)) return false;
    }
    return true;
}

bool valid_port(std::string_view port) {
    if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) return false;
    std::string_view digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
    return digits.size() < 5 || (digits.size() == 5 && digits <= "65535");
}

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

TtsTicketError refused(const char* message) { return TtsTicketError{message, false}; }

}  // namespace

std::optional<std::string> absolute_url_scheme(std::string_view text) {
    auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && edge(text.front())) text.remove_prefix(1);
    while (!text.empty() && edge(text.back())) text.remove_suffix(1);
    std::string url;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') url += c;

    std::size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(url[0])) return std::nullopt;
    std::string scheme = url.substr(0, colon);
    bool scheme_ok = std::all_of(scheme.begin(), scheme.end(),
                                 [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; });
    if (!scheme_ok) return std::nullopt;
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });

    constexpr std::array<std::string_view, 6> special = {"http", "https", "ws", "wss", "ftp", "file"};
    if (std::find(special.begin(), special.end(), scheme) == special.end()) return scheme;

    // A special scheme: slashes (either kind) then the authority up to the path, query or fragment.
    std::string_view rest = std::string_view(url).substr(colon + 1);
    rest.remove_prefix(std::min(rest.find_first_not_of("/\\"), rest.size()));
    std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/\\?#"), rest.size()));
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    std::size_t bracket = authority.rfind(']');
    std::size_t port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
    }
    bool is_file = scheme == "file";
    if (!valid_host(host, is_file) || !valid_port(port)) return std::nullopt;
    return scheme;
}

Expected<void, TtsTicketError> check_tts_ticket(const TtsStreamTicket& ticket, std::string_view event_id,
                                                std::string_view language) {
    auto media_scheme = absolute_url_scheme(ticket.ws_url);
    if (!media_scheme) return Unexpected(refused("The TTS ticket has an invalid WebSocket URL."));
    if (*media_scheme != "wss" || blank(ticket.ticket))
        return Unexpected(refused("The TTS ticket is missing a secure WebSocket URL or token."));
    auto demand_scheme = absolute_url_scheme(ticket.demand_ws_url);
    if (!demand_scheme) return Unexpected(refused("The TTS ticket has an invalid demand WebSocket URL."));
    auto ticket_language = normalize_language_tag(ticket.language);
    bool matches = *demand_scheme == "wss" && ticket.event_id == event_id && ticket_language &&
                   *ticket_language == language && !blank(ticket.demand_event_id) && !blank(ticket.demand_ticket) &&
                   !blank(ticket.demand_client_id) && is_accepted_tts_format(ticket.format);
    if (!matches) return Unexpected(refused("The TTS ticket does not match the requested mono 24 kHz stream."));
    return {};
}

}  // namespace tessel::net
