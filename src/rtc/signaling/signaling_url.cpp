// The signalling socket's three URL forms, built only from a checked room code and password hash.
#include "rtc/signaling/signaling_url.h"

#include <algorithm>

namespace tessel::rtc {
namespace {

// An exact, case-sensitive match: "Prod" is refused. The accepted value goes into the URL
// unescaped.
bool is_audience(std::string_view aud) { return aud == "prod" || aud == "staging" || aud == "uat"; }

// The code is checked first, so when both values are wrong the caller sees the room code error.
Expected<void, AudioError> check_room(std::string_view room_code, std::string_view password_hash) {
    if (!is_valid_room_code(room_code))
        return Unexpected(AudioError::stream("room code must be six characters from A-Z and 0-9"));
    if (!is_valid_password_hash(password_hash))
        return Unexpected(AudioError::stream("password hash must be empty or 64 lower-case hexadecimal digits"));
    return {};
}

std::string room_url(std::string_view base, std::string_view room_code, std::string_view role,
                     std::string_view password_hash) {
    std::string url(base);
    url += "/ws/";
    url += room_code;
    url += "?role=";
    url += role;
    url += "&passwordHash=";
    url += password_hash;
    return url;
}

}  // namespace

bool is_valid_room_code(std::string_view code) {
    // The size test refuses an empty code, which all_of alone would accept. The ranges must stay
    // in step with ROOM_CODE_ALPHABET; "ab12cd" is refused, not upper-cased.
    return code.size() == ROOM_CODE_LENGTH && std::all_of(code.begin(), code.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

// Any length other than 0 or 64 fails, and so do upper-case digits.
bool is_valid_password_hash(std::string_view hash) {
    return hash.empty() || (hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
                                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                            }));
}

Expected<std::string, AudioError> host_signaling_url(std::string_view base, std::string_view room_code,
                                                     std::string_view password_hash) {
    if (auto checked = check_room(room_code, password_hash); !checked) return Unexpected(checked.error());
    return room_url(base, room_code, "host", password_hash);
}

Expected<std::string, AudioError> dashboard_host_signaling_url(std::string_view base, std::string_view room_code,
                                                               std::string_view password_hash, std::string_view aud) {
    if (auto checked = check_room(room_code, password_hash); !checked) return Unexpected(checked.error());
    // Must precede the URL, since aud is appended as it stands.
    if (!is_audience(aud)) return Unexpected(AudioError::stream("invalid admission ticket audience"));
    return room_url(base, room_code, "host", password_hash) + "&profile=dashboard-input&aud=" + std::string(aud);
}

Expected<std::string, AudioError> guest_signaling_url(std::string_view base, std::string_view room_code,
                                                      std::string_view password_hash) {
    if (auto checked = check_room(room_code, password_hash); !checked) return Unexpected(checked.error());
    return room_url(base, room_code, "guest", password_hash);
}

std::string signaling_url_for_log(std::string_view url) {
    return std::string(url.substr(0, std::min(url.find_first_of("?#"), url.size())));
}

}  // namespace tessel::rtc
