// The token record's JSON form. See auth_tokens.h.
#include "account/auth_tokens.h"

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/json_record_reader.h"
#include "core/json_value_read.h"

namespace tessel::account {

// The ordered JSON type keeps members in the order they are assigned, so these three assignments
// fix the order of the text. The key names must stay equal to those in read_tokens, or a stored
// session can't be read back.
std::string tokens_json(const AuthTokens& tokens) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["accessToken"] = tokens.access_token;
    out["refreshToken"] = tokens.refresh_token;
    out["expiresAt"] = tokens.expires_at;
    return out.dump();
}

Expected<AuthTokens, std::string> read_tokens(std::string_view secret) {
    JsonParseOptions options;
    // A repeated key is refused while parsing, before the record reader sees the value.
    options.duplicate_keys = DuplicateKeys::Refuse;
    auto value = parse_json(secret, options);
    if (!value) return Unexpected(std::move(value).error());
    AuthTokens tokens;
    using json_read::Presence;
    // The array form carries no names, so the order of these fields is also the order of its
    // elements.
    return json_read::RecordReader("struct AuthTokens", "struct AuthTokens with 3 elements")
        .field("accessToken", tokens.access_token, json_read::read_text, Presence::Required)
        .field("refreshToken", tokens.refresh_token, json_read::read_text, Presence::Required)
        .field("expiresAt", tokens.expires_at, json_read::read_u64, Presence::Required)
        .read_into(*value, tokens);
}

AuthTokens build_token_record(std::string access_token, const std::optional<std::string>& refresh_token,
                              const std::string& previous_refresh, std::uint64_t expires_in, std::uint64_t now_ms) {
    AuthTokens tokens;
    tokens.access_token = std::move(access_token);
    tokens.refresh_token = refresh_token ? *refresh_token : previous_refresh;
    // Seconds become milliseconds before the sum: 3600 at 1700000000000 gives 1700003600000.
    tokens.expires_at = now_ms + expires_in * 1000;
    return tokens;
}

}  // namespace tessel::account
