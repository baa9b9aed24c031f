// Dashboard input availability and ICE servers. See dashboard_input.h.
#include "account/dashboard_input.h"

#include <algorithm>
#include <set>

#include "account/record_list.h"
#include "account/request_context.h"
#include "account/service_protocol.h"
#include "core/json_read_error.h"
#include "core/json_record_reader.h"
#include "core/json_value_read.h"
#include "core/white_space.h"

namespace tessel::account {

namespace asio = boost::asio;

namespace {

using json_read::Presence;
using json_read::RecordReader;

// Put in front of each failure of fetch_remote_input_ice except a context error, which passes
// through with its own wording.
constexpr std::string_view TURN_PREFIX = "Qova Meridian dashboard input requires TURN configuration: ";

// Gives read_ice_server_config one function for the whole list: read_record_list applies read_text
// to the elements of the JSON value.
json_read::ReadResult<std::vector<std::string>> read_url_list(const nlohmann::json& value) {
    return read_record_list<std::string>(value, json_read::read_text);
}

// Equal sizes mean nothing was cut from either end. An empty string also passes, so the credential
// check in validate_dashboard_ice tests for emptiness separately.
bool trimmed(const std::string& text) { return trim_white_space(text).size() == text.size(); }

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the very end, where it cannot shift the other months.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
    // negative years, which keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0. March 1 gives (0 + 2) / 5 + 0 = 0, and January 1 gives
    // (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day number of 1970-01-01 in this count, so that date yields 0: era 4 gives
    // 584388 and doe is 135080, together 719468.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// The default hosts argument of fetch_remote_input_ice. validate_dashboard_ice builds its whole
// list of accepted URLs from these two names, so changing one changes which answers are accepted.
ApprovedIceHosts default_approved_ice_hosts() { return {TESSEL_ICE_STUN_HOST, TESSEL_ICE_TURN_HOST}; }

// Checks only the shape of the record. An absent username or credential becomes none here, and
// validate_dashboard_ice later decides whether that server needed one.
Expected<IceServerConfig, std::string> read_ice_server_config(const nlohmann::json& value) {
    IceServerConfig config;
    return RecordReader("struct IceServerConfig", "struct IceServerConfig with 3 elements")
        .field("urls", config.urls, read_url_list, Presence::Required)
        .field("username", config.username, json_read::read_optional_text, Presence::NoneWhenAbsent)
        .field("credential", config.credential, json_read::read_optional_text, Presence::NoneWhenAbsent)
        .read_into(value, config);
}

// Parses the body as JSON first, then reads the record, handing each list element to
// read_ice_server_config. The expiry stays text at this stage; validate_dashboard_ice parses it.
Expected<RemoteInputIceResponse, std::string> read_remote_input_ice_response(std::string_view body) {
    auto value = parse_service_body(body);
    if (!value) return Unexpected(std::move(value).error());
    RemoteInputIceResponse response;
    auto servers = [](const nlohmann::json& list) {
        return read_record_list<IceServerConfig>(list, read_ice_server_config);
    };
    return RecordReader("struct RemoteInputIceResponse", "struct RemoteInputIceResponse with 2 elements")
        .field("iceServers", response.ice_servers, servers, Presence::Required)
        .field("expiresAt", response.expires_at, json_read::read_text, Presence::Required)
        .read_into(*value, response);
}

// Checks the fixed 19-character date and time by position, then walks an optional fraction and the
// zone with `at`, which must end exactly at the end of the text.
std::optional<std::uint64_t> parse_rfc3339_ms(std::string_view text) {
    // Reads exactly n decimal digits, or gives none if the text ends early or another character
    // appears. The bounds check lets the zone code below ask for digits past the end.
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        if (at + n > text.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    // The shortest accepted form is 19 characters of date and time plus a one-letter zone. This
    // also keeps the fixed index reads below, up to text[19], within bounds.
    if (text.size() < 20) return std::nullopt;
    auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
    // February is listed with 29 days; the leap test below then refuses the 29th in common years.
    // 2000 is a leap year, 1900 is not.
    static constexpr int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*month < 1 || *month > 12 || *day < 1 || *day > month_days[*month - 1]) return std::nullopt;
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    if (*month == 2 && *day == 29 && !leap) return std::nullopt;
    // Second 60 is let through for leap seconds and counted as 59 in the sum below, so 23:59:60.5
    // gives the same value as 23:59:59.5.
    if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    std::size_t at = 19;
    std::int64_t millis = 0;
    if (text[at] == '.') {
        ++at;
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Digits after the third are skipped, not rounded: ".1239" gives 123.
            if (at - start < 3) millis = millis * 10 + (text[at] - '0');
            ++at;
        }
        if (at == start) return std::nullopt;
        // Scales short fractions up to milliseconds: ".5" reads as 5 and becomes 500.
        for (std::size_t k = at - start; k < 3; ++k) millis *= 10;
    }
    // A zone is mandatory, so a text that ends after its fraction is refused.
    if (at >= text.size()) return std::nullopt;
    std::int64_t offset_minutes = 0;
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
        // The order matters: `om` holds a value only if the text reaches past at + 5, so text[at +
        // 3] is read only when it exists.
        if (!oh || !om || text[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset_minutes = (*oh * 60 + *om) * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    // The offset is subtracted to reach UTC: 12:00:00+02:00 has an offset of 120 minutes and
    // counts as 10:00:00.
    const std::int64_t seconds = days_from_civil(*year, unsigned(*month), unsigned(*day)) * 86400 + *hour * 3600 +
                                 *minute * 60 + std::min(*second, 59) - offset_minutes * 60;
    const std::int64_t total = seconds * 1000 + millis;
    // Must precede the unsigned conversion, which would turn a time before 1970 into a huge future
    // one.
    if (total < 0) return std::nullopt;
    return std::uint64_t(total);
}

Expected<DashboardIceConfig, std::string> validate_dashboard_ice(RemoteInputIceResponse response, std::uint64_t now_ms,
                                                                 const ApprovedIceHosts& hosts) {
    auto expiry = parse_rfc3339_ms(response.expires_at);
    if (!expiry) return Unexpected(std::string("the TURN expiry is invalid"));
    // Expiry equal to now already counts as expired. This check also keeps the unsigned
    // subtraction for the margin below from wrapping.
    if (*expiry <= now_ms) return Unexpected(std::string("the TURN credentials are expired"));
    if (response.ice_servers.empty()) return Unexpected(std::string("the API returned no ICE servers"));

    // These four exact strings are the only URLs accepted. Comparison is literal, so a different
    // port, letter case or parameter is refused.
    const std::string stun = "stun:" + hosts.stun_host + ":3478";
    const std::string turn_udp = "turn:" + hosts.turn_host + ":3478?transport=udp";
    const std::string turn_tcp = "turn:" + hosts.turn_host + ":80?transport=tcp";
    const std::string turn_tls = "turns:" + hosts.turn_host + ":443?transport=tcp";
    // Shared by all servers of the response, so a URL repeated under a second server fails as
    // well.
    std::set<std::string> seen;
    bool udp = false, tcp = false, tls = false;
    for (const auto& server : response.ice_servers) {
        if (server.urls.empty()) return Unexpected(std::string("an ICE server has no URLs"));
        bool turn_server = false;
        for (const auto& url : server.urls) {
            if (!trimmed(url)) return Unexpected(std::string("an ICE server URL contains surrounding whitespace"));
            if (!seen.insert(url).second) return Unexpected(std::string("an ICE server URL is duplicated"));
            if (url == turn_udp) {
                udp = turn_server = true;
            } else if (url == turn_tcp) {
                tcp = turn_server = true;
            } else if (url == turn_tls) {
                tls = turn_server = true;
            } else if (url != stun) {
                return Unexpected(std::string("an ICE server URL is not approved"));
            }
        }
        auto usable = [](const std::optional<std::string>& text) { return text && !text->empty() && trimmed(*text); };
        // Credentials are demanded only of a server that lists a TURN URL; one with just the STUN
        // URL may omit them.
        if (turn_server && (!usable(server.username) || !usable(server.credential)))
            return Unexpected(std::string("a TURN server has a missing or invalid username or credential"));
    }
    // The three transports may be spread over several servers or sit in one. The STUN URL is
    // optional.
    if (!udp || !tcp || !tls)
        return Unexpected(std::string("Tessel dashboard input requires TURN over UDP, TCP, and certificate-verified TLS"));

    DashboardIceConfig config;
    config.ice_servers = std::move(response.ice_servers);
    config.expires_at_ms = *expiry;
    // Renewal is due a quarter of the remaining life before expiry, held between 1 second and 5
    // minutes. With 8 minutes left the margin is 2 minutes; with 1 hour left, 15 minutes is cut to
    // 5.
    const std::uint64_t margin = std::clamp<std::uint64_t>((*expiry - now_ms) / 4, 1'000, 300'000);
    config.refresh_at_ms = *expiry > margin ? *expiry - margin : 0;
    return config;
}

// Both outcomes of the service's answer, true and false, are successes; Unexpected means that the
// availability could not be determined.
asio::awaitable<Expected<bool, AudioError>> fetch_remote_input_status(SharedAuthManager manager) {
    auto sending = send_authorized(manager, "Sign in to check Qova Meridian dashboard input availability.",
                                   [](const AuthRequestContext&) {
                                       ServiceRequest request;
                                       request.method = HttpMethod::Post;
                                       request.target = REMOTE_INPUT_STATUS_PATH;
                                       return request;
                                   });
    AuthorizedAnswer sent = co_await std::move(sending);
    if (sent.failure == AuthorizedAnswer::Failure::Context) co_return Unexpected(std::move(*sent.context_error));
    if (sent.failure == AuthorizedAnswer::Failure::Transport)
        co_return Unexpected(AudioError::stream("Could not check dashboard input availability: " + sent.transport_error));
    // The status is tested before the body, so a refusal is reported through read_api_error and
    // not as an invalid availability response.
    if (!sent.answer.success())
        co_return Unexpected(
            AudioError::stream(read_api_error(sent.answer, "Could not check dashboard input availability.")));
    const std::string invalid = "Invalid dashboard input availability response: ";
    // A successful status can still come with a body that failed to arrive; body_failure then
    // holds the reason.
    if (!sent.answer.body) co_return Unexpected(AudioError::stream(invalid + sent.answer.body_failure));
    auto value = parse_service_body(*sent.answer.body);
    if (!value) co_return Unexpected(AudioError::stream(invalid + value.error()));
    bool enabled = false;
    auto refused = RecordReader("struct RemoteInputStatusResponse", "struct RemoteInputStatusResponse with 1 element")
                       .field("enabled", enabled, json_read::read_bool, Presence::Required)
                       .read(*value);
    if (refused) co_return Unexpected(AudioError::stream(invalid + *refused));
    co_return enabled;
}

// Sends the request for the active team, then passes the answer through reading and validation, so
// a caller receives only a configuration that met all checks of validate_dashboard_ice.
asio::awaitable<Expected<DashboardIceConfig, AudioError>> fetch_remote_input_ice(SharedAuthManager manager,
                                                                                ApprovedIceHosts hosts) {
    auto sending = send_authorized(manager, "Sign in to create a Qova Meridian dashboard input room.",
                                   [](const AuthRequestContext& context) {
                                       nlohmann::ordered_json body = nlohmann::ordered_json::object();
                                       body["organizationId"] = context.organization_id;
                                       body["teamId"] = context.team_id;
                                       ServiceRequest request;
                                       request.method = HttpMethod::Post;
                                       request.target = REMOTE_INPUT_ICE_PATH;
                                       request.json_body = body.dump();
                                       return request;
                                   });
    AuthorizedAnswer sent = co_await std::move(sending);
    auto turn_failure = [](std::string detail) { return AudioError::stream(std::string(TURN_PREFIX) + detail); };
    // Context errors leave unchanged, without the TURN prefix, because they arise before the TURN
    // answer is considered.
    if (sent.failure == AuthorizedAnswer::Failure::Context) co_return Unexpected(std::move(*sent.context_error));
    if (sent.failure == AuthorizedAnswer::Failure::Transport)
        co_return Unexpected(turn_failure("could not load TURN credentials: " + sent.transport_error));
    if (!sent.answer.success())
        co_return Unexpected(turn_failure(
            parse_api_error_body(sent.answer, "Could not load TURN credentials for dashboard input.").message));
    if (!sent.answer.body) co_return Unexpected(turn_failure("invalid TURN response: " + sent.answer.body_failure));
    auto response = read_remote_input_ice_response(*sent.answer.body);
    if (!response) co_return Unexpected(turn_failure("invalid TURN response: " + response.error()));
    // The clock is read after the answer has arrived, so time spent on the request does not
    // lengthen the computed life of the credentials.
    auto checked = validate_dashboard_ice(std::move(*response), manager->now_ms(), hosts);
    if (!checked) co_return Unexpected(turn_failure(checked.error()));
    co_return std::move(*checked);
}

}  // namespace tessel::account
