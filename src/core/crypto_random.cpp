// See crypto_random.h.
#include "core/crypto_random.h"

#include <sys/random.h>

#include <cerrno>

namespace tessel {

namespace {

// The kernel's generator, with OpenSSL's RAND_bytes contract: 1 when `out` is filled.
int kernel_random(unsigned char* out, int size) {
    int filled = 0;
    while (filled < size) {
        // May deliver fewer bytes than asked, so the loop moves on by `got` and requests only the
        // remainder.
        const ssize_t got = ::getrandom(out + filled, static_cast<std::size_t>(size - filled), 0);
        if (got < 0) {
            // A signal that arrives before any byte is no failure and uses up none of the caller's
            // attempts.
            if (errno == EINTR) continue;
            return 0;
        }
        filled += static_cast<int>(got);
    }
    return 1;
}

}  // namespace

bool crypto_random_bytes(std::span<std::uint8_t> out, CryptoRandomSource source) {
    if (source == nullptr) source = kernel_random;
    // Each attempt refills from the start; after false, `out` may be partly written.
    for (int attempt = 0; attempt < CRYPTO_RANDOM_ATTEMPTS; ++attempt)
        if (source(out.data(), static_cast<int>(out.size())) == 1) return true;
    return false;
}

}  // namespace tessel
