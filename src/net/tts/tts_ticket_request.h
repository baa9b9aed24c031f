// Asks the desktop service for the ticket of one event and language on behalf of the selected team, and accepts
// only a ticket that fits the stream the program plays. Called by the speech session each time it connects.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "account/auth_manager.h"
#include "core/expected.h"
#include "net/tts/tts_ticket.h"
#include "net/tts/tts_ticket_check.h"

namespace tessel::net {

// POST "/api/desktop/tessel/tts-ticket" with {"eventId","lang","organizationId","teamId"} and the request-context
// headers; after a 401 one forced renewal and one repeat. `language` is a normalised tag. Gives the ticket exactly as
// received once check_tts_ticket passed, or the failure:
//   forced renewal failed: "audio stream error: {its text}", retryable;
//   no request context: "audio stream error: {its text}" ("Sign in to start the TTS stream." when signed out), not;
//   no answer: "Could not start the TTS stream: {client's description}", retryable;
//   failing status: the error body's reading with "Could not start the TTS stream.", its retry flag;
//   unreadable body or no ticket record: "Invalid TTS ticket response: {reading error}", not retryable;
//   a refused ticket: the text of check_tts_ticket, not retryable.
// The caller may abandon the wait; nothing is stored either way.
boost::asio::awaitable<Expected<TtsStreamTicket, TtsTicketError>> request_tts_ticket(account::SharedAuthManager manager,
                                                                                     std::string event_id,
                                                                                     std::string language);

}  // namespace tessel::net
