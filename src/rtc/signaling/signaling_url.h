// The addresses of a room's signalling socket, for the host of a collaborator or dashboard-input room and for a
// guest. The room code and password hash come from the page and go into the URL as they are, so only their own
// forms are let through: six characters of A-Z and 0-9, and an empty hash or 64 lower-case hexadecimal digits.
// Used by the host room task and the guest session; log the address with signaling_url_for_log only.
#pragma once

#include <string>
#include <string_view>

#include "core/audio_error.h"
#include "core/expected.h"

namespace tessel::rtc {

inline constexpr std::string_view ROOM_CODE_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr std::size_t ROOM_CODE_LENGTH = 6;

bool is_valid_room_code(std::string_view code);
bool is_valid_password_hash(std::string_view hash);

// Stream errors, as every other failure of signalling: "room code must be six characters from A-Z and 0-9" and
// "password hash must be empty or 64 lower-case hexadecimal digits"; the dashboard form also refuses an audience
// other than prod, staging and uat.
Expected<std::string, AudioError> host_signaling_url(std::string_view base, std::string_view room_code,
                                                     std::string_view password_hash);
Expected<std::string, AudioError> dashboard_host_signaling_url(std::string_view base, std::string_view room_code,
                                                               std::string_view password_hash, std::string_view aud);
Expected<std::string, AudioError> guest_signaling_url(std::string_view base, std::string_view room_code,
                                                      std::string_view password_hash);

// The address without its query (the password hash and audience stay out of logs).
std::string signaling_url_for_log(std::string_view url);

}  // namespace tessel::rtc
