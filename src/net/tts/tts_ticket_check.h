// The checks a ticket answer must pass before a session may use it: secure WebSocket addresses, a token, the
// requested event and language, non-blank demand values and the one accepted audio format. Run by the ticket request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "net/tts/tts_session_error.h"
#include "net/tts/tts_ticket.h"

namespace tessel::net {

// The failure of a ticket request: a text for the user and whether asking again later may succeed. The session
// ends with it as it is.
using TtsTicketError = TtsSessionError;

// The scheme (lower-cased) of a text that parses as an absolute URL, or none, read by the one URL parser the
// sockets open with (web/url.h): leading and trailing C0 controls and spaces are ignored and tabs and line breaks
// removed; a scheme is a letter followed by letters, digits, "+", "-" or "."; the schemes http, https, ws, wss,
// ftp and file need a valid host (file may have an empty one) and a port of at most 65535; other schemes take any
// rest.
std::optional<std::string> absolute_url_scheme(std::string_view text);

// Checks, in this order, each failure not retryable: `wsUrl` is an absolute URL ("The TTS ticket has an invalid
// WebSocket URL."); its scheme is wss and `ticket` is not blank ("The TTS ticket is missing a secure WebSocket URL
// or token."); `demandWsUrl` is an absolute URL ("The TTS ticket has an invalid demand WebSocket URL."); the demand
// scheme is wss, `eventId` equals `event_id` byte for byte, `language` normalises to `language` (already
// normalised), the three demand values are not blank and the format is the accepted one ("The TTS ticket does not
// match the requested mono 24 kHz stream.").
Expected<void, TtsTicketError> check_tts_ticket(const TtsStreamTicket& ticket, std::string_view event_id,
                                                std::string_view language);

}  // namespace tessel::net
