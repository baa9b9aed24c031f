// The one URL parser: the parts of web addresses as a browser reads them and the host rules of the web schemes.
// (Which texts are absolute URLs at all is the speech ticket check's table; what a wss address opens, the speech
// socket's.)
#include "web/url.h"

#include <gtest/gtest.h>


namespace tessel::web {
namespace {

TEST(ParseUrl, PartsOfWebAddresses) {
    struct Case {
        const char* text;
        const char* host;
        const char* authority;
        std::uint16_t port;
        const char* target;
        bool user_info;
    };
    const Case cases[] = {
        {"https://service.example", "service.example", "service.example", 443, "/", false},
        {"https://127.0.0.1:8443/v1/logs?a=1#part", "127.0.0.1", "127.0.0.1:8443", 8443, "/v1/logs?a=1", false},
        {"https://[::1]:9000/x", "::1", "[::1]:9000", 9000, "/x", false},
        {"https://user:pw@h.example/x", "h.example", "h.example", 443, "/x", true},
        {"http://h.example", "h.example", "h.example", 80, "/", false},
        {"wss://h:/x", "h", "h", 443, "/x", false},
        {"wss://h%41/x", "hA", "h%41", 443, "/x", false},
        // Dot segments go (also escaped ones), other escapes stay, characters a URL may not hold are escaped.
        {"http://h/a/./b/../c", "h", "h", 80, "/a/c", false},
        {"http://h/cb/%2e%2E/callback?x", "h", "h", 80, "/callback?x", false},
        {"http://h/a/..", "h", "h", 80, "/", false},
        {"http://h\\callback\\x?y=\\", "h", "h", 80, "/callback/x?y=%5C", false},
        {"http://h/a b?c d|e", "h", "h", 80, "/a%20b?c%20d%7Ce", false},
        {"http://h/%zz/%41", "h", "h", 80, "/%25zz/%41", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = parse_url(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->authority, c.authority);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->target(), c.target);
        EXPECT_EQ(url->user_info, c.user_info);
    }
}

TEST(ParseUrl, HostRulesOfWebSchemes) {
    const std::pair<const char*, bool> cases[] = {
        {"wss://1.2.3.4/", true},
        {"wss://1.2.3.256/", false},
        {"wss://1.2.3.4.5/", false},
        {"wss://0x7f.1/", true},
        {"wss://0x7f.0x1000000/", false},
        {"wss://host.1/", false},
        {"wss://m\xc3\xbcnchen.example/", true},
        {"wss://bad\xff.example/", false},
        {"wss://[::1]/", true},
        {"wss://[v1.x]/", false},
        {"file:///tmp/a", true},
        {"http:///", false},
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_url(text).has_value(), valid);
    }
    // A name beyond ASCII is read back as written.
    EXPECT_EQ(parse_url("wss://m\xc3\xbcnchen.example/")->host, "m\xc3\xbcnchen.example");
}

}  // namespace
}  // namespace tessel::web
