// A new room code: six symbols of A-Z and 0-9, each drawn uniformly from the system's cryptographic random source.
// Made by webrtc_create_room.
#pragma once

#include <string>

#include "core/crypto_random.h"

namespace tessel::rtc {

// Empty only when the random source fails.
std::string generate_room_code(CryptoRandomSource source = nullptr);

}  // namespace tessel::rtc
