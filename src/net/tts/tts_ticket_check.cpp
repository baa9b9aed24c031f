// The checks a ticket answer must pass before a session may use it: secure WebSocket addresses, a token, the
// requested event and language, non-blank demand values and the one accepted audio format. Run by the ticket request.
#include "net/tts/tts_ticket_check.h"

#include <string>

#include "core/normalize_language_tag.h"
#include "core/white_space.h"
#include "web/url.h"

namespace tessel::net {
namespace {

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

TtsTicketError refused(const char* message) { return TtsTicketError{message, false}; }

}  // namespace

std::optional<std::string> absolute_url_scheme(std::string_view text) {
    auto url = web::parse_url(text);
    if (!url) return std::nullopt;
    return std::move(url->scheme);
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
