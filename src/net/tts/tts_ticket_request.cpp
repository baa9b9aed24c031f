// Asks the desktop service for the ticket of one event and language on behalf of the selected team, and accepts
// only a ticket that fits the stream the program plays. Called by the speech session each time it connects.
#include "net/tts/tts_ticket_request.h"

#include "account/request_context.h"
#include "account/service_protocol.h"

namespace tessel::net {

// Builds the JSON request from the account context, sends it through send_authorized and turns
// each way it can fail into a TtsTicketError with its own retry flag. The failure kinds are tested
// before the answer is looked at, then the status, then whether a body was read. Only then does
// read_tts_stream_ticket parse the text and check_tts_ticket compare it with the event and
// language asked for.
boost::asio::awaitable<Expected<TtsStreamTicket, TtsTicketError>> request_tts_ticket(account::SharedAuthManager manager,
                                                                                     std::string event_id,
                                                                                     std::string language) {
    // Captures copies, because event_id and language are needed again for the check after the
    // answer has arrived.
    auto build = [event_id, language](const account::AuthRequestContext& context) {
        nlohmann::ordered_json body = nlohmann::ordered_json::object();
        body["eventId"] = event_id;
        body["lang"] = language;
        body["organizationId"] = context.organization_id;
        body["teamId"] = context.team_id;
        account::ServiceRequest request;
        request.method = account::HttpMethod::Post;
        request.target = account::TTS_TICKET_PATH;
        // With the replace handler, invalid UTF-8 in an id becomes U+FFFD; the default handler
        // would throw out of the coroutine.
        request.json_body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        return request;
    };
    auto sending = account::send_authorized(manager, "Sign in to start the TTS stream.", build);
    account::AuthorizedAnswer sent = co_await std::move(sending);

    using Failure = account::AuthorizedAnswer::Failure;
    // Only a failed renewal is worth asking again; other context failures are final.
    if (sent.failure == Failure::Context)
        co_return Unexpected(TtsTicketError{sent.context_error->display(), sent.renewal_failed});
    if (sent.failure == Failure::Transport)
        co_return Unexpected(TtsTicketError{"Could not start the TTS stream: " + sent.transport_error, true});
    if (!sent.answer.success()) {
        auto reading = account::parse_api_error_body(sent.answer, "Could not start the TTS stream.");
        co_return Unexpected(TtsTicketError{std::move(reading.message), reading.retryable});
    }
    const std::string invalid = "Invalid TTS ticket response: ";
    if (!sent.answer.body) co_return Unexpected(TtsTicketError{invalid + sent.answer.body_failure, false});
    auto ticket = read_tts_stream_ticket(*sent.answer.body);
    if (!ticket) co_return Unexpected(TtsTicketError{invalid + ticket.error(), false});
    auto checked = check_tts_ticket(*ticket, event_id, language);
    // Passed on without the "Invalid TTS ticket response: " prefix, since the check words its own
    // message and sets the retry flag.
    if (!checked) co_return Unexpected(std::move(checked).error());
    co_return std::move(*ticket);
}

}  // namespace tessel::net
