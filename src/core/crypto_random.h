// Bytes from the system's cryptographic random generator, for tokens and ids. A generator that fails is asked
// again a few times and then the failure is reported, so no caller spins for ever on a generator that cannot be
// seeded. Called by the sign-in (state and code verifier), the device id and the developer bridge's token.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tessel {

inline constexpr int CRYPTO_RANDOM_ATTEMPTS = 4;
// The error of whatever could not be made for want of random bytes (a sign-in, a device id, a bridge token).
inline constexpr std::string_view CRYPTO_RANDOM_FAILED_TEXT = "The system's random number generator failed.";

// A generator with OpenSSL's RAND_bytes contract: 1 when `out` is filled.
using CryptoRandomSource = int (*)(unsigned char* out, int size);

// Fills `out` from `source` (the kernel's generator, getrandom(2), when none is given). False when it failed
// CRYPTO_RANDOM_ATTEMPTS times in a row.
bool crypto_random_bytes(std::span<std::uint8_t> out, CryptoRandomSource source = nullptr);

}  // namespace tessel
