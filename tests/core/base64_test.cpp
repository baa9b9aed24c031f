// Base64: the RFC 4648 test vectors both ways, binary bytes round-tripping at every length, and the strict
// decoder's refusals (length, symbols, padding placement, stray bits) with the text that names the first fault.
#include "core/base64.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, Rfc4648VectorsBothWays) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
        const Base64Decoded decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded.bytes) << decoded.error;
        EXPECT_EQ(*decoded.bytes, bytes_of(plain));
    }
}

TEST(Base64, StandardAlphabetAndEveryByteValue) {
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xFB, 0xFF}), "+/8=");
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xFF, 0xEF, 0xBE}), "/+++");
    std::vector<std::uint8_t> bytes;
    for (int n = 0; n < 300; ++n) {
        SCOPED_TRACE(n);
        const std::string text = base64_encode(bytes);
        EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        const Base64Decoded decoded = base64_decode(text);
        ASSERT_TRUE(decoded.bytes) << decoded.error;
        EXPECT_EQ(*decoded.bytes, bytes);
        bytes.push_back(std::uint8_t(n * 37 + 11));
    }
}

TEST(Base64, StrictDecoderNamesTheFirstFault) {
    const std::pair<std::string, const char*> cases[] = {
        {"AAA", "invalid length 3"},
        {"Zm9vY", "invalid length 5"},
        {"Zm9v\nYg==", "invalid length 9"},
        {"Zm9v Yg=", "invalid symbol at offset 4"},
        {"Zm-v", "invalid symbol at offset 2"},
        {"Zm_v", "invalid symbol at offset 2"},
        {std::string("Zm\0v", 4), "invalid symbol at offset 2"},
        {"Zg==Zm8=", "invalid symbol at offset 2"},  // padding before the last group
        {"AQ=A", "invalid symbol at offset 3"},      // a symbol after padding
        {"A===", "invalid symbol at offset 1"},      // three padding places
        {"====", "invalid symbol at offset 0"},
        {"AB==", "invalid last symbol at offset 1"},  // stray bits under the padding
        {"Zm9vYh==", "invalid last symbol at offset 5"},
        {"AAB=", "invalid last symbol at offset 2"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        const Base64Decoded decoded = base64_decode(text);
        EXPECT_FALSE(decoded.bytes);
        EXPECT_EQ(decoded.error, error);
    }
}

// The URL-safe alphabet is the standard one with "-" and "_" for "+" and "/" and no padding, at every length; its
// reader refuses the other alphabet's symbols and any padding (the handshake code tests hold its texts).
TEST(Base64, UrlSafeAlphabetRoundTripsWithoutPadding) {
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xFB, 0xFF}, Base64Alphabet::UrlSafe), "-_8");
    std::vector<std::uint8_t> bytes;
    for (int n = 0; n < 300; ++n) {
        SCOPED_TRACE(n);
        std::string expected = base64_encode(bytes);
        while (!expected.empty() && expected.back() == '=') expected.pop_back();
        for (char& c : expected) c = c == '+' ? '-' : c == '/' ? '_' : c;
        const std::string text = base64_encode(bytes, Base64Alphabet::UrlSafe);
        EXPECT_EQ(text, expected);
        auto decoded = base64_read(text, Base64Alphabet::UrlSafe);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, bytes);
        bytes.push_back(std::uint8_t(n * 37 + 11));
    }
    for (const char* text : {"+/8", "Zg==", "Zm8="}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64_read(text, Base64Alphabet::UrlSafe));
    }
}

}  // namespace
}  // namespace tessel
