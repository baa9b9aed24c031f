// Reading https addresses: what a request is sent to (host, port, Host header, target) and why an address is refused.
#include "web/https_url.h"

#include <gtest/gtest.h>

#include <array>

namespace tessel::web {
namespace {

// Feeds addresses from tables to parse_https_url and checks three things: the parts of an accepted
// address, the reason for a refused one, and whether an accepted one is an origin. A row's text is
// put in the trace, so a failure names its address. A failed ASSERT ends that test, leaving the
// later rows unchecked.
TEST(HttpsUrlTest, AddressesBecomeHostPortHostHeaderAndTarget) {
    struct Case {
        const char* text;
        std::array<const char*, 4> parts;  // host, port, Host header, target
    };
    // The brackets of an IPv6 address are dropped from the host but stay in the Host header, and a
    // port other than 443 joins it there, as 9000 does in the fourth row. A fragment is dropped,
    // and a missing path becomes / even before a query.
    const Case cases[] = {
        {"https://h.example/v1/debug/logs", {"h.example", "443", "h.example", "/v1/debug/logs"}},
        {"HTTPS://h.example", {"h.example", "443", "h.example", "/"}},
        {"https://127.0.0.1:8443/x?y=1#frag", {"127.0.0.1", "8443", "127.0.0.1:8443", "/x?y=1"}},
        {"https://[::1]:9000/x", {"::1", "9000", "[::1]:9000", "/x"}},
        {"https://h.example?x=1", {"h.example", "443", "h.example", "/?x=1"}},
        // An empty or default port is 443 and stays out of the Host header; surrounding spaces are ignored.
        {"https://h.example:/x", {"h.example", "443", "h.example", "/x"}},
        {"https://h.example:443/x", {"h.example", "443", "h.example", "/x"}},
        {"  https://[::1]:8443  ", {"::1", "8443", "[::1]:8443", "/"}},
        {"https://h.example/a/../b", {"h.example", "443", "h.example", "/b"}},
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
    // Port 65536 is one above the highest that fits in 16 bits. Text without a scheme counts as
    // NotHttps, not Invalid.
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
        {"https://h.example:65536/", HttpsUrlError::InvalidPort},
        {"https://[::1]:x/", HttpsUrlError::InvalidPort},
        {"https://h example/", HttpsUrlError::Invalid},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        const auto url = parse_https_url(text);
        ASSERT_FALSE(url.has_value());
        EXPECT_EQ(url.error(), error);
    }
}

TEST(HttpsUrlTest, AnOriginIsSchemeHostAndPortAlone) {
    // The target cannot tell these apart: the bare host and the host with a closing slash both get
    // the target /, yet the slash alone makes the second no origin. A colon with an empty port
    // does not.
    const std::pair<const char*, bool> cases[] = {
        {"https://h.example", true},   {"https://[::1]:8443", true}, {"https://h.example:", true},
        {"https://h.example/", false}, {"https://h.example?x", false}, {"https://h.example#x", false},
    };
    for (const auto& [text, origin] : cases) {
        SCOPED_TRACE(text);
        const auto url = parse_https_url(text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->origin, origin);
    }
}

}  // namespace
}  // namespace tessel::web
