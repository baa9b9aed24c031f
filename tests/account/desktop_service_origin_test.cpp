// The desktop service's origin: where its requests go, and the texts of the origins refused.
#include "account/desktop_service_client.h"

#include <gtest/gtest.h>

#include <array>

namespace tessel::account {
namespace {

TEST(DesktopServiceOrigin, GivesHostPortAndHostHeader) {
    struct Case {
        const char* origin;
        std::array<const char*, 3> parts;  // host, port, Host header
    };
    const Case cases[] = {
        {"https://desktop.example", {"desktop.example", "443", "desktop.example"}},
        {"https://127.0.0.1:8443", {"127.0.0.1", "8443", "127.0.0.1:8443"}},
        {"https://[::1]:8443", {"::1", "8443", "[::1]:8443"}},
        {"https://[::1]", {"::1", "443", "[::1]"}},
        {"https://desktop.example:443", {"desktop.example", "443", "desktop.example"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        const auto address = desktop_service_address(c.origin);
        // Stops here on a refusal, since the checks below dereference the address. The error text
        // is evaluated only when the assertion fails.
        ASSERT_TRUE(address.has_value()) << address.error();
        EXPECT_EQ(address->host, c.parts[0]);
        EXPECT_EQ(address->port, c.parts[1]);
        EXPECT_EQ(address->host_header, c.parts[2]);
    }
}

TEST(DesktopServiceOrigin, RefusesWhatIsNotAnHttpsOrigin) {
    // Three texts cover the refusals, each ending with the origin as it was given. A missing or
    // different scheme gives the first. Anything beyond host and port gives the second: a path,
    // even a lone slash, a query or user information, as do an empty host and an unclosed bracket.
    // The third is for ports that are not numeric or are too large, as 99999 exceeds 65535.
    const std::pair<const char*, const char*> cases[] = {
        {"http://desktop.example", "the desktop service origin must be an https origin: http://desktop.example"},
        {"desktop.example", "the desktop service origin must be an https origin: desktop.example"},
        {"https://desktop.example/api", "the desktop service origin must be scheme, host and port only: https://desktop.example/api"},
        {"https://desktop.example/", "the desktop service origin must be scheme, host and port only: https://desktop.example/"},
        {"https://desktop.example?x=1", "the desktop service origin must be scheme, host and port only: https://desktop.example?x=1"},
        {"https://me@desktop.example", "the desktop service origin must be scheme, host and port only: https://me@desktop.example"},
        {"https://", "the desktop service origin must be scheme, host and port only: https://"},
        {"https://[::1", "the desktop service origin must be scheme, host and port only: https://[::1"},
        {"https://desktop.example:84x3", "the desktop service origin has an invalid port: https://desktop.example:84x3"},
        {"https://[::1]:99999", "the desktop service origin has an invalid port: https://[::1]:99999"},
    };
    for (const auto& [origin, text] : cases) {
        SCOPED_TRACE(origin);
        const auto address = desktop_service_address(origin);
        // The error can be read only when there is no address, so an accepted origin ends the test
        // here.
        ASSERT_FALSE(address.has_value());
        EXPECT_EQ(address.error(), text);
    }
}

}  // namespace
}  // namespace tessel::account
