// Answer records and error readings of the desktop service. See service_protocol.h.
#include "account/service_protocol.h"

#include <utility>

#include "account/record_list.h"
#include "core/json_parse.h"
#include "core/json_read_error.h"
#include "core/json_record_reader.h"
#include "core/json_value_read.h"

namespace tessel::account {

namespace {

using json_read::Presence;
using json_read::RecordReader;

// Turns answer bodies of the desktop service into typed records, or error answers into texts and
// retry flags. The success readers share one path: parse the body with repeated keys refused, then
// hand the JSON value to a record reader that names its fields and how each may be absent. Error
// answers are read in two ways: a strict one that yields the error object or an empty one, and a
// lenient one that looks up single members and falls back to the status code.
ProtocolRead<ContextOrganization> read_context_organization(const nlohmann::json& value) {
    ContextOrganization organization;
    return RecordReader("struct ContextOrganization", "struct ContextOrganization with 4 elements")
        .field("id", organization.id, json_read::read_text, Presence::Required)
        .field("name", organization.name, json_read::read_text, Presence::Required)
        .field("slug", organization.slug, json_read::read_optional_text, Presence::NoneWhenAbsent)
        .field("teams", organization.teams, read_teams, Presence::Required)
        .read_into(value, organization);
}

// Code and message may be missing, so an error object with neither is still readable; callers have
// to test the optionals before using them.
ProtocolRead<ProtocolError> read_protocol_error(const nlohmann::json& value) {
    ProtocolError error;
    return RecordReader("struct ProtocolError", "struct ProtocolError with 3 elements")
        .field("code", error.code, json_read::read_optional_text, Presence::NoneWhenAbsent)
        .field("message", error.message, json_read::read_optional_text, Presence::NoneWhenAbsent)
        .field("retryable", error.retryable, json_read::read_bool, Presence::Default)
        .read_into(value, error);
}

// The outer result tells whether the envelope could be read, the inner optional whether it holds
// an error. A body of {"error":null} is therefore a successful read of no error.
ProtocolRead<std::optional<ProtocolError>> read_envelope(const nlohmann::json& value) {
    std::optional<ProtocolError> error;
    auto read_error = [](const nlohmann::json& member) -> json_read::ReadResult<std::optional<ProtocolError>> {
        // Null is caught here because the record reader below is meant for an error object.
        if (member.is_null()) return std::optional<ProtocolError>();
        auto record = read_protocol_error(member);
        if (!record) return Unexpected(std::move(record).error());
        return std::optional<ProtocolError>(std::move(*record));
    };
    return RecordReader("struct ProtocolEnvelope", "struct ProtocolEnvelope with 1 element")
        .field("error", error, read_error, Presence::NoneWhenAbsent)
        .read_into(value, error);
}

// The return type is taken from the reader, so a parse failure and a record failure reach the
// caller in the same result type.
template <typename Reader>
auto read_body(std::string_view body, Reader reader) -> decltype(reader(nlohmann::json())) {
    auto value = parse_service_body(body);
    if (!value) return Unexpected(std::move(value).error());
    return reader(*value);
}

}  // namespace

ProtocolRead<nlohmann::json> parse_service_body(std::string_view body) {
    JsonParseOptions options;
    // With a repeated key refused, a body naming accessToken twice fails as a whole instead of one
    // of the two values being picked silently.
    options.duplicate_keys = DuplicateKeys::Refuse;
    return parse_json(body, options);
}

ProtocolRead<RequestResponse> read_request_response(std::string_view body) {
    return read_body(body, [](const nlohmann::json& value) -> ProtocolRead<RequestResponse> {
        RequestResponse response;
        return RecordReader("struct RequestResponse", "struct RequestResponse with 1 element")
            .field("authorizeUrl", response.authorize_url, json_read::read_text, Presence::Required)
            .read_into(value, response);
    });
}

// Both tokens, the lifetime and the user are required, since a session is built from them; the
// organisations may be left out, and the vector then keeps its empty default.
ProtocolRead<ExchangeResponse> read_exchange_response(std::string_view body) {
    return read_body(body, [](const nlohmann::json& value) -> ProtocolRead<ExchangeResponse> {
        ExchangeResponse response;
        return RecordReader("struct ExchangeResponse", "struct ExchangeResponse with 5 elements")
            .field("accessToken", response.access_token, json_read::read_text, Presence::Required)
            .field("refreshToken", response.refresh_token, json_read::read_text, Presence::Required)
            .field("expiresIn", response.expires_in, json_read::read_u64, Presence::Required)
            .field("user", response.user, read_user, Presence::Required)
            .field("organizations", response.organizations, read_organizations, Presence::Default)
            .read_into(value, response);
    });
}

// Unlike the exchange, a renewal may come without a refresh token. The optional then stays empty,
// and the caller must handle that case rather than store an empty text.
ProtocolRead<RefreshResponse> read_refresh_response(std::string_view body) {
    return read_body(body, [](const nlohmann::json& value) -> ProtocolRead<RefreshResponse> {
        RefreshResponse response;
        return RecordReader("struct RefreshResponse", "struct RefreshResponse with 3 elements")
            .field("accessToken", response.access_token, json_read::read_text, Presence::Required)
            .field("refreshToken", response.refresh_token, json_read::read_optional_text, Presence::NoneWhenAbsent)
            .field("expiresIn", response.expires_in, json_read::read_u64, Presence::Required)
            .read_into(value, response);
    });
}

ProtocolRead<ContextResponse> read_context_response(std::string_view body) {
    return read_body(body, [](const nlohmann::json& value) -> ProtocolRead<ContextResponse> {
        ContextResponse response;
        // Adapts the list reader to the one-argument form that a field takes. The list reader
        // stops at the first element it refuses, so one malformed organisation makes the whole
        // context answer fail.
        auto organizations = [](const nlohmann::json& list) {
            return read_record_list<ContextOrganization>(list, read_context_organization);
        };
        return RecordReader("struct ContextResponse", "struct ContextResponse with 1 element")
            .field("organizations", response.organizations, organizations, Presence::Required)
            .read_into(value, response);
    });
}

// A missing body, broken JSON, a record of the wrong shape and an absent error all give the same
// empty object with retryable false. Callers cannot tell these cases apart, and no parse failure
// is reported from here.
ProtocolError read_json_response(const ServiceAnswer& answer) {
    if (!answer.body) return {};
    auto envelope = read_body(*answer.body, read_envelope);
    // The first test catches a failed read, the second an envelope without an error; both must
    // pass before the double dereference below.
    if (!envelope || !*envelope) return {};
    return **envelope;
}

std::string error_message_or_fallback(const ServiceAnswer& answer, std::string_view fallback) {
    ProtocolError error = read_json_response(answer);
    if (error.message) return *error.message;
    return std::string(fallback);
}

// Starts from a text built from the status and replaces it when the body offers a message. With
// the context "Loading events", status 503 and no body, the result is "Loading events (503 Service
// Unavailable)" with retryable true.
ApiErrorReading parse_api_error_body(const ServiceAnswer& answer, std::string_view context) {
    const unsigned status = answer.status;
    std::optional<nlohmann::json> value;
    if (answer.body) {
        // Looser than the strict reading: for {"error":{"message":"a","message":"b"}} this yields
        // "b", while read_json_response gives the empty object.
        auto parsed = parse_json(*answer.body);  // any JSON value; a repeated key keeps the last, as a lookup would
        if (parsed) value = std::move(*parsed);
    }
    const std::string formatted =
        std::string(context) + " (" + std::to_string(status) + " " + std::string(reason_phrase(status)) + ")";
    ApiErrorReading reading;
    reading.message = formatted;
    if (value) {
        static const nlohmann::json::json_pointer message_pointer("/error/message");
        // The presence of the nested member decides the branch, not its type. For
        // {"error":{"message":5},"message":"x"} the top-level text is not consulted and the
        // formatted one stays.
        if (value->contains(message_pointer)) {
            const auto& found = value->at(message_pointer);
            if (found.is_string()) reading.message = found.get<std::string>();
        } else if (value->is_object()) {
            auto it = value->find("message");
            if (it != value->end() && it->is_string()) reading.message = it->get<std::string>();
        }
    }
    static const nlohmann::json::json_pointer retry_pointer("/error/retryable");
    // A boolean from the service outranks the status: a 400 with retryable true may be retried, a
    // 503 with retryable false may not. A value of another type is ignored and the status decides.
    if (value && value->contains(retry_pointer) && value->at(retry_pointer).is_boolean()) {
        reading.retryable = value->at(retry_pointer).get<bool>();
    } else {
        // Server errors count as passing conditions, as do a timeout (408), a conflict (409) and
        // rate limiting (429); other statuses, such as 404, are taken as final.
        reading.retryable = (status >= 500 && status <= 599) || status == 408 || status == 409 || status == 429;
    }
    return reading;
}

std::string read_api_error(const ServiceAnswer& answer, std::string_view context) {
    return parse_api_error_body(answer, context).message;
}

// The returned views point at string literals, so they stay valid for the life of the program. The
// phrases end up in the fallback message of parse_api_error_body, so changing one changes that
// text.
std::string_view reason_phrase(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        // Reached by unlisted numbers too, such as 299 or 599, so callers get a printable text for
        // whatever status arrives.
        default: return "<unknown status code>";
    }
}

}  // namespace tessel::account
