// Reading https addresses: what a request is sent to (host, port, Host header, target) and why an address is refused.
#include "web/https_url.h"

#include <gtest/gtest.h>

#include <array>

namespace tessel::web {
namespace {

TEST(HttpsUrlTest, AddressesBecomeHostPortHostHeaderAndTarget) {
    struct Case {
        const char* text;
        std::array<const char*, 4> parts;  // host, port, Host header, target
    };
    const Case cases[] = {
        {"https://h.example/v1/debug/logs", {"h.example", "443", "h.example", "/v1/debug/logs"}},
        {"HTTPS://h.example", {"h.example", "443", "h.example", "/"}},
        {"https://127.0.0.1:8443/x?y=1#frag", {"127.0.0.1", "8443", "127.0.0.1:8443", "/x?y=1"}},
        {"https://[::1]:9000/x", {"::1", "9000", "[::1]:9000", "/x"}},
        {"https://h.example?x=1", {"h.example", "443", "h.example", "/?x=1"}},
        {"https://h.example:/x", {"h.example", "443", "h.example:", "/x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = parse_https_url(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->address.host, c.parts[0]);
        EXPECT_EQ(url->address.port, c.parts[1]);
        EXPECT_EQ(url->address.host_header, c.parts[2]);
        EXPECT_EQ(url->target, c.parts[3]);
    }
}

TEST(HttpsUrlTest, RefusedAddressesSayWhy) {
    const std::pair<const char*, HttpsUrlError> cases[] = {
        {"http://127.0.0.1:1/x", HttpsUrlError::NotHttps},
        {"wss://h.example/", HttpsUrlError::NotHttps},
        {"not a url", HttpsUrlError::NotHttps},
        {"", HttpsUrlError::NotHttps},
        {"https://user@h.example/", HttpsUrlError::UserInfo},
        {"https://", HttpsUrlError::Invalid},
        {"https://:443/x", HttpsUrlError::Invalid},
        {"https://[::1/x", HttpsUrlError::Invalid},
        {"https://[::1]x/", HttpsUrlError::Invalid},
        {"https://h.example:8a/", HttpsUrlError::InvalidPort},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        const auto url = parse_https_url(text);
        ASSERT_FALSE(url.has_value());
        EXPECT_EQ(url.error(), error);
    }
}

}  // namespace
}  // namespace tessel::web
