// What passes between the program and the desktop service: the answer records of the sign-in and context endpoints
// with their strict readers, and the readings that turn an error answer into an error object or a text.
// Used by the sign-in, the token refresh, the team context, the request context and the TTS and dashboard clients.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/auth_status.h"
#include "account/desktop_service_client.h"

namespace tessel::account {

inline constexpr std::string_view REQUESTS_PATH = "/api/desktop-auth/requests";
inline constexpr std::string_view EXCHANGE_PATH = "/api/desktop-auth/exchange";
inline constexpr std::string_view REFRESH_PATH = "/api/desktop-auth/refresh";
inline constexpr std::string_view REVOKE_PATH = "/api/desktop-auth/revoke";
inline constexpr std::string_view CONTEXT_PATH = "/api/desktop/tessel/context";
inline constexpr std::string_view TTS_EVENTS_PATH = "/api/desktop/tessel/tts-events";
inline constexpr std::string_view TTS_TICKET_PATH = "/api/desktop/tessel/tts-ticket";
inline constexpr std::string_view REMOTE_INPUT_ICE_PATH = "/api/desktop/tessel/remote-input/ice";
inline constexpr std::string_view REMOTE_INPUT_STATUS_PATH = "/api/desktop/tessel/remote-input/status";
inline constexpr std::string_view REMOTE_INPUT_SIGNALING_TICKET_PATH = "/api/desktop/tessel/remote-input/signaling-ticket";

// The client's description of a success body that is not the endpoint's record.
inline constexpr std::string_view DECODING_FAILURE_TEXT = "error decoding response body";

struct RequestResponse {
    std::string authorize_url;
};

struct ExchangeResponse {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_in = 0;
    AuthUser user;
    std::vector<AuthOrganization> organizations;
};

struct RefreshResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::uint64_t expires_in = 0;
};

struct ContextOrganization {
    std::string id;
    std::string name;
    std::optional<std::string> slug;
    std::vector<AuthTeam> teams;
};

struct ContextResponse {
    std::vector<ContextOrganization> organizations;
};

struct ProtocolError {
    std::optional<std::string> code;
    std::optional<std::string> message;
    bool retryable = false;
    bool operator==(const ProtocolError&) const = default;
};

template <typename T>
using ProtocolRead = Expected<T, std::string>;

// Strict readers of a success body: one JSON value and only white space after it, repeated members refused.
ProtocolRead<RequestResponse> read_request_response(std::string_view body);
ProtocolRead<ExchangeResponse> read_exchange_response(std::string_view body);
ProtocolRead<RefreshResponse> read_refresh_response(std::string_view body);
ProtocolRead<ContextResponse> read_context_response(std::string_view body);

// The JSON text of a body; parse failures as the strict reader words them. Repeated keys refused.
ProtocolRead<nlohmann::json> parse_service_body(std::string_view body);

// The error object of an error answer, or the empty one.
ProtocolError read_json_response(const ServiceAnswer& answer);
// The message of the error object (even empty), or the fallback.
std::string error_message_or_fallback(const ServiceAnswer& answer, std::string_view fallback);

struct ApiErrorReading {
    std::string message;
    bool retryable = false;
};
// The generic reading: "/error/message", else a top-level "message", else "<context> (<code> <reason>)".
ApiErrorReading parse_api_error_body(const ServiceAnswer& answer, std::string_view context);
// The message of parse_api_error_body; the retry flag dropped.
std::string read_api_error(const ServiceAnswer& answer, std::string_view context);

// The registered reason phrase of a status code, "<unknown status code>" for one without.
std::string_view reason_phrase(unsigned status);

}  // namespace tessel::account
