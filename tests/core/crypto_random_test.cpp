// The cryptographic random bytes: a generator that keeps failing is given up on after a few attempts (it used to be
// retried for ever), one that fails now and then is asked again.
#include <gtest/gtest.h>

#include <array>

#include "core/crypto_random.h"

namespace tessel {
namespace {

int calls = 0;
int failures_left = 0;

int flaky_source(unsigned char* out, int size) {
    ++calls;
    if (failures_left > 0) {
        --failures_left;
        return 0;
    }
    for (int i = 0; i < size; ++i) out[i] = 0xA5;
    return 1;
}

TEST(CryptoRandom, AFailingGeneratorIsGivenUpOnAndAFlakyOneAskedAgain) {
    struct Case {
        int failures;
        bool filled;
        int calls;
    };
    for (const Case& c : {Case{0, true, 1}, Case{CRYPTO_RANDOM_ATTEMPTS - 1, true, CRYPTO_RANDOM_ATTEMPTS},
                          Case{1000, false, CRYPTO_RANDOM_ATTEMPTS}}) {
        SCOPED_TRACE(c.failures);
        calls = 0;
        failures_left = c.failures;
        std::array<std::uint8_t, 8> bytes{};
        EXPECT_EQ(crypto_random_bytes(bytes, flaky_source), c.filled);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(bytes[7], c.filled ? 0xA5 : 0);
    }
    std::array<std::uint8_t, 32> a{}, b{};
    ASSERT_TRUE(crypto_random_bytes(a));
    ASSERT_TRUE(crypto_random_bytes(b));
    EXPECT_NE(a, b);  // the system's generator
}

}  // namespace
}  // namespace tessel
