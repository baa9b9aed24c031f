// The dashboard-input host's admission ticket and ICE refresh.
#include "rtc/signaling/admission_ticket.h"

#include <chrono>
#include <limits>

#include "account/dashboard_input.h"
#include "account/request_context.h"
#include "account/service_protocol.h"
#include "core/json_parse.h"
#include "core/json_record_reader.h"
#include "rtc/signaling/signaling_url.h"

namespace tessel::rtc {

namespace {

// Obtains the ticket a dashboard-input host presents when it opens signalling, and keeps that
// host's ICE servers current. A room code goes to the service, the reply is checked first for its
// shape and then for its values, and the resulting ticket ends up in the authorization field of
// the host's signalling request. Remaining lifetime is tested both on receipt and when the request
// is built, each time requiring more than 5000 ms. The ICE refresh is independent of tickets and
// runs on its own due time.
AudioError admission(std::string_view reason) { return AudioError::stream(std::string(ADMISSION) + std::string(reason)); }

// Accepts exactly three non-empty segments of letters, digits, '-' and '_', joined by dots.
// "ab.c-.d_" passes; "ab..c" fails at the second dot, "a.b" ends with two segments, and "a.b."
// ends with an empty one. The narrow alphabet also keeps spaces and line breaks out of the
// authorization value built from the ticket later.
bool is_compact_ticket(std::string_view ticket) {
    if (ticket.size() > ADMISSION_TICKET_MAX_BYTES) return false;
    int segments = 1;
    std::size_t segment_length = 0;
    for (char c : ticket) {
        if (c == '.') {
            if (segment_length == 0) return false;
            ++segments;
            segment_length = 0;
            continue;
        }
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '_';
        if (!allowed) return false;
        ++segment_length;
    }
    return segments == 3 && segment_length > 0;
}

// Stops at the largest value instead of overflowing, which would be undefined for signed integers.
// It needs b to be zero or more, since the subtraction itself would overflow for a negative b; the
// calls here pass 5000.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

}  // namespace

// The reference points into the source itself, and refresh_dashboard_turn replaces that list in
// place. Copy the list if it must outlast a refresh.
const std::vector<IceServerConfig>& current_ice_servers(const IceSource& source) {
    if (const auto* dashboard = std::get_if<DashboardIce>(&source)) return dashboard->servers;
    return std::get<std::vector<IceServerConfig>>(source);
}

// A system clock set before 1970 gives 0 rather than a negative time.
std::int64_t now_unix_ms() {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::max<std::int64_t>(since.count(), 0);
}

// Settles only that the body is JSON with the three text fields; whether their values are
// acceptable is left to parse_admission_ticket. Errors are plain text so that the caller can add
// its own context.
Expected<RemoteInputSignalingTicketResponse, std::string> read_signaling_ticket_response(std::string_view body) {
    auto value = parse_json(body);
    if (!value) return Unexpected(std::move(value).error());
    RemoteInputSignalingTicketResponse response;
    using json_read::Presence;
    return json_read::RecordReader("struct RemoteInputSignalingTicketResponse",
                                   "struct RemoteInputSignalingTicketResponse with 3 elements")
        .field("ticket", response.ticket, json_read::read_text, Presence::Required)
        .field("expiresAt", response.expires_at, json_read::read_text, Presence::Required)
        .field("aud", response.aud, json_read::read_text, Presence::Required)
        .read_into(*value, response);
}

Expected<AdmissionTicket, AudioError> parse_admission_ticket(const RemoteInputSignalingTicketResponse& response,
                                                             std::int64_t now_ms) {
    if (!is_compact_ticket(response.ticket)) return Unexpected(admission("the API returned an invalid compact ticket"));
    // The comparison is exact, so a different letter case or surrounding space is refused.
    if (response.aud != "prod" && response.aud != "staging" && response.aud != "uat")
        return Unexpected(admission("the API returned an invalid audience"));
    const auto expiry = account::parse_rfc3339_ms(response.expires_at);
    // The parsed time is unsigned; a value beyond the signed range is refused here because the
    // conversion below would otherwise turn it negative.
    if (!expiry || *expiry > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return Unexpected(admission("the ticket expiry is invalid"));
    const auto expires_at_ms = std::int64_t(*expiry);
    // The margin is strict: with now at 1000000, an expiry of 1005000 is refused and 1005001 is
    // accepted.
    if (saturating_add(now_ms, 5000) >= expires_at_ms)
        return Unexpected(admission("the publisher admission ticket is expired or too close to expiry"));
    return AdmissionTicket{response.ticket, response.aud, expires_at_ms};
}

boost::asio::awaitable<Expected<AdmissionTicket, AudioError>> request_admission_ticket(
    std::string room_code, account::SharedAuthManager manager) {
    // A malformed room code is turned away before any request is sent.
    if (!is_valid_room_code(room_code)) co_return Unexpected(admission("the room ID is invalid"));
    auto sending = account::send_authorized(manager, "Sign in to authorize dashboard input signaling.",
                                            [room_code](const account::AuthRequestContext&) {
                                                nlohmann::ordered_json body;
                                                body["roomId"] = room_code;
                                                account::ServiceRequest request;
                                                request.method = account::HttpMethod::Post;
                                                request.target = SIGNALING_TICKET_PATH;
                                                request.json_body = body.dump();
                                                return request;
                                            });
    account::AuthorizedAnswer sent = co_await std::move(sending);
    using Failure = account::AuthorizedAnswer::Failure;
    // The failures are told apart in order, since later fields matter only once the earlier stages
    // succeeded: no usable account context, no delivery, an unsuccessful status, then an
    // unreadable body. The context error is passed on unchanged, while the others are given
    // wording for this operation.
    if (sent.failure == Failure::Context) co_return Unexpected(std::move(*sent.context_error));
    if (sent.failure == Failure::Transport)
        co_return Unexpected(admission("could not authorize the publisher: " + sent.transport_error));
    if (!sent.answer.success())
        co_return Unexpected(
            AudioError::stream(account::read_api_error(sent.answer, "Could not authorize dashboard input signaling.")));
    if (!sent.answer.body)
        co_return Unexpected(admission("invalid publisher admission response: " + sent.answer.body_failure));
    auto response = read_signaling_ticket_response(*sent.answer.body);
    if (!response) co_return Unexpected(admission("invalid publisher admission response: " + response.error()));
    // The time is read after the reply has arrived, so the round trip counts against the ticket's
    // remaining life.
    co_return parse_admission_ticket(*response, std::int64_t(manager->now_ms()));
}

// Without a ticket the request goes out with no authorization added here, and a URL error is
// returned whether or not there is a ticket. The expiry is tested again because a ticket that
// passed on receipt may have aged before this request is built.
Expected<SignalingRequest, AudioError> build_host_request(const std::string& url,
                                                          const std::optional<AdmissionTicket>& ticket,
                                                          std::int64_t now_ms) {
    auto request = make_signaling_request(url);
    if (!request || !ticket) return request;
    if (saturating_add(std::max<std::int64_t>(now_ms, 0), 5000) >= ticket->expires_at_ms)
        return Unexpected(AudioError::stream("signaling: publisher admission ticket is too close to expiry"));
    request->authorization = "Bearer " + ticket->ticket;
    return request;
}

// A source that isn't the dashboard kind succeeds with nothing done. The source must outlive the
// wait and keep the same alternative, because the pointer taken into it is used again after the
// fetch.
boost::asio::awaitable<Expected<void, AudioError>> refresh_dashboard_turn(IceSource& source, bool force) {
    auto* dashboard = std::get_if<DashboardIce>(&source);
    if (!dashboard) co_return Expected<void, AudioError>{};
    // An unforced call fetches once the clock reaches the due time, equality included; before that
    // it succeeds with the servers it has.
    if (!force && std::int64_t(dashboard->manager->now_ms()) < dashboard->refresh_at_ms)
        co_return Expected<void, AudioError>{};
    auto fetched = co_await account::fetch_remote_input_ice(dashboard->manager, dashboard->hosts);
    // A failed fetch leaves the old servers and times in place, so the caller can go on using
    // them, and a due refresh stays due for the next call.
    if (!fetched) co_return Unexpected(std::move(fetched).error());
    // No wait falls between these assignments, so other work on the same executor thread can't see
    // new servers paired with old times.
    dashboard->servers = std::move(fetched->ice_servers);
    dashboard->refresh_at_ms = std::int64_t(fetched->refresh_at_ms);
    dashboard->expires_at_ms = std::int64_t(fetched->expires_at_ms);
    co_return Expected<void, AudioError>{};
}

}  // namespace tessel::rtc
