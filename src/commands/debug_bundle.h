// The debug bundle's native end: redaction of secrets, the build's identity stamped on, and the upload to the
// diagnostics service over HTTPS. Called by the submit_debug_logs command (diagnostics_commands.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/expected.h"

namespace tessel::commands {

inline constexpr std::string_view REDACTED = "[redacted]";
inline constexpr std::size_t DEBUG_BUNDLE_MAX_BYTES = 5'000'000;
inline constexpr std::string_view DEBUG_LOG_TARGET = "qova_tessel_lib::debug";
// The diagnostics service's address unless the environment names another.
inline constexpr std::string_view DIAGNOSTICS_URL_ENV = "TESSEL_DIAGNOSTICS_URL";

// The value with every secret replaced by "[redacted]"; `key` is the member name it stands under (empty for the
// root value and for array elements).
nlohmann::json redact_secrets(nlohmann::json value, std::string_view key);

// The rules redact_secrets applies, one by one.
// The ten secret keys, compared whole after lower-casing ASCII letters ("apiKey" matches, "api_key" does not).
bool is_secret_key(std::string_view key);
// Keys that name a secret in another spelling: letters and digits only, lower-cased, containing one of the ten
// secret words ("api_key", "client_secret", "x-access-token", "sessionToken", "passwordHash").
bool looks_like_secret_key(std::string_view key);
// Keys that name a secret in a text ("token=...", "password: ...", "\"pwd\":...") or hold one as a plain value in
// the bundle: any key containing one of the secret words (credential, passwd, cookie and signature among them),
// and the whole keys auth, bearer, credentials, pwd, pass, session, sessionid and sid.
bool is_secret_text_key(std::string_view key);
// The value of a "url"/"uri" member cut after its first path segment, without user information, query or fragment.
std::string redact_url(std::string_view url);
// Every secret written inside free text replaced: values of key=value and key: value pairs and JSON members
// under secret keys (quoted values by their contents), credentials after "Bearer" or "Basic", cookie values,
// JWTs, PEM private keys, and the user information, query, fragment and secret-looking path segments (every
// segment after the first for a web hook) of every address. The rest of the text stays as it was.
std::string redact_text(std::string_view text);

struct DebugUploadSettings {
    std::string url;                          // https only
    std::string extra_ca_file;                // further trusted certificates (PEM), beside the system's
    std::chrono::milliseconds timeout{15000};  // over the whole request
};

// The built-in address of the diagnostics service, or the one in TESSEL_DIAGNOSTICS_URL.
DebugUploadSettings debug_upload_settings_from_environment();

// Redacts, stamps, writes and posts the bundle; the service's receipt {ok, id, receivedAt, key}, or the error text.
// Blocks for at most the settings' time-out once the request is under way.
Expected<nlohmann::ordered_json, std::string> submit_debug_bundle(nlohmann::json payload,
                                                                  const DebugUploadSettings& settings);

}  // namespace tessel::commands
