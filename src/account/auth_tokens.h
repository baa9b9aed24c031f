// The session's token record and its JSON form as the credential store keeps it.
// Written by the account manager on every change of the session; read once at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <optional>
#include <string_view>

#include "core/expected.h"

namespace tessel::account {

struct AuthTokens {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_at = 0;  // milliseconds since the Unix epoch
    bool operator==(const AuthTokens&) const = default;
};

// {"accessToken":...,"refreshToken":...,"expiresAt":<unsigned>}, compact, in that order.
std::string tokens_json(const AuthTokens& tokens);
// The object form (keys in any order, unknown keys skipped) or the array form [access, refresh, expiry]; a repeated
// key, a missing key, a negative or fractional expiry refuse it.
Expected<AuthTokens, std::string> read_tokens(std::string_view secret);

// now + expires_in seconds, in plain unsigned milliseconds; `previous_refresh` stands in for a missing refresh token.
AuthTokens build_token_record(std::string access_token, const std::optional<std::string>& refresh_token,
                              const std::string& previous_refresh, std::uint64_t expires_in, std::uint64_t now_ms);

}  // namespace tessel::account
