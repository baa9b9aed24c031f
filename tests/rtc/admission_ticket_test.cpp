// The dashboard-input host's ticket checks with their exact texts (compact form, audience, RFC 3339 expiry and its
// strict 5 s margin), the opening request with the bearer credential, and a collaborator room's fixed ICE list.
#include <gtest/gtest.h>

#include "async/executor.h"
#include "rtc/run_task.h"
#include "rtc/signaling/admission_ticket.h"

namespace tessel::rtc {
namespace {

// 2030-01-01T00:00:00Z
constexpr std::int64_t T2030 = 1893456000000;

// The defaults are an approved audience and an expiry 10 s after T2030, so a case that gives a
// ticket alone passes both later checks and exercises just the compact form.
RemoteInputSignalingTicketResponse response(std::string ticket, std::string aud = "prod",
                                            std::string expires = "2030-01-01T00:00:10Z") {
    // The aggregate takes the expiry before the audience, the reverse of this helper's parameters.
    // All three are strings, so a swap would still compile.
    return {std::move(ticket), std::move(expires), std::move(aud)};
}

// The accepted shape is three non-empty parts joined by dots, made of letters, digits, '-' and
// '_', without '=' padding. The total length counts too: 4092 letters plus ".b.c" make 4096 bytes
// and pass, one more is refused with the same text as a bad shape. The expiry needs a time and an
// offset, while a lower-case t and z or a space as separator are accepted.
TEST(AdmissionTicket, ChecksInOrderWithTheirTexts) {
    const std::string prefix = "audio stream error: Qova Meridian dashboard input signaling admission failed: ";
    const std::string compact = "the API returned an invalid compact ticket";
    const std::string audience = "the API returned an invalid audience";
    const std::string expiry = "the ticket expiry is invalid";
    const std::string close = "the publisher admission ticket is expired or too close to expiry";
    const std::string longest = std::string(4094 - 2, 'a') + ".b.c";  // 4094 bytes
    const struct {
        RemoteInputSignalingTicketResponse in;
        std::string error;  // empty: accepted
    } cases[] = {
        {response("aA0-_.bB1.cC2"), ""},
        {response(std::string(4096 - 4, 'a') + ".b.c"), ""},
        {response(std::string(4097 - 4, 'a') + ".b.c"), compact},
        {response(longest), ""},
        {response("a.b"), compact},
        {response("a.b.c.d"), compact},
        {response("a..c"), compact},
        {response(".b.c"), compact},
        {response("a.b."), compact},
        {response("a.b.c="), compact},
        {response("a+.b.c"), compact},
        {response("a/.b.c"), compact},
        {response(""), compact},
        {response("a.b.c", "staging"), ""},
        {response("a.b.c", "uat"), ""},
        {response("a.b.c", "Prod"), audience},
        {response("a.b.c", "prodx"), audience},
        {response("a.b.c", ""), audience},
        // the audience is checked before the expiry
        {response("a.b.c", "dev", "nonsense"), audience},
        {response("a.b.c", "prod", "2030-01-01"), expiry},
        {response("a.b.c", "prod", "2030-01-01T00:00:10"), expiry},
        {response("a.b.c", "prod", "1969-12-31T23:59:59Z"), expiry},
        {response("a.b.c", "prod", "2030-01-01t00:00:10z"), ""},
        {response("a.b.c", "prod", "2030-01-01 00:00:10.123456Z"), ""},
        // five seconds after now is not enough; 5001 ms is
        {response("a.b.c", "prod", "2030-01-01T00:00:05Z"), close},
        {response("a.b.c", "prod", "2030-01-01T00:00:05.001Z"), ""},
        // two hours east of UTC is two hours earlier
        {response("a.b.c", "prod", "2030-01-01T02:00:05+02:00"), close},
        {response("a.b.c", "prod", "2030-01-01T02:00:06+02:00"), ""},
    };
    for (const auto& c : cases) {
        // Cut to 20 characters, so that the 4096-byte tickets don't flood a failure message.
        SCOPED_TRACE(c.in.ticket.substr(0, 20) + " " + c.in.aud + " " + c.in.expires_at);
        auto ticket = parse_admission_ticket(c.in, T2030);
        if (c.error.empty()) {
            // ASSERT rather than EXPECT: the next lines read the ticket, which doesn't exist after
            // a refusal.
            ASSERT_TRUE(ticket) << ticket.error().display();
            EXPECT_EQ(ticket->ticket, c.in.ticket);
            EXPECT_EQ(ticket->aud, c.in.aud);
        } else {
            ASSERT_FALSE(ticket);
            EXPECT_EQ(ticket.error().display(), prefix + c.error);
        }
    }
    // 02:00:06.5009 at +02:00 is 6500.9 ms after T2030. The fraction of a millisecond is dropped,
    // not rounded up to 6501.
    auto converted = parse_admission_ticket(response("a.b.c", "prod", "2030-01-01T02:00:06.5009+02:00"), T2030);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->expires_at_ms, T2030 + 6500);
}

// Reading the JSON checks presence and type alone: the expiry "x" passes here and would be refused
// later by parse_admission_ticket. Unknown fields are ignored, a number in place of a text is not
// converted.
TEST(AdmissionTicket, ResponseNeedsItsThreeTexts) {
    EXPECT_TRUE(read_signaling_ticket_response(R"({"ticket":"a.b.c","expiresAt":"x","aud":"prod","more":1})"));
    auto missing = read_signaling_ticket_response(R"({"ticket":"a.b.c","expiresAt":"x"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `aud`");
    EXPECT_FALSE(read_signaling_ticket_response(R"({"ticket":5,"expiresAt":"x","aud":"prod"})"));
    EXPECT_FALSE(read_signaling_ticket_response("<html>"));
}

TEST(HostRequest, CarriesTheTicketAsABearerUnlessItIsAboutToExpire) {
    const std::string url = "wss://sig.example:8443/ws/AB12CD?role=host&passwordHash=";
    // Without a ticket the request is still built, just with no authorization. The target keeps
    // the whole query, down to the empty passwordHash value.
    auto plain = build_host_request(url, std::nullopt, T2030);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->address.host, "sig.example");
    EXPECT_EQ(plain->address.port, "8443");
    EXPECT_EQ(plain->address.target, "/ws/AB12CD?role=host&passwordHash=");
    EXPECT_FALSE(plain->authorization);

    // The margin is checked again when the request is built, against the clock of that moment.
    // 5001 ms ahead passes at T2030; one millisecond later exactly 5000 ms are left, which is
    // refused.
    const AdmissionTicket ticket{"a.b.c", "prod", T2030 + 5001};
    auto bearer = build_host_request(url, ticket, T2030);
    ASSERT_TRUE(bearer);
    EXPECT_EQ(bearer->authorization, "Bearer a.b.c");
    auto late = build_host_request(url, ticket, T2030 + 1);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().display(), "audio stream error: signaling: publisher admission ticket is too close to expiry");
    // A clock before the epoch counts as 0.
    EXPECT_FALSE(build_host_request(url, AdmissionTicket{"a.b.c", "prod", 5000}, -100));
    // The refusal just above is what proves the clamp: counted from -100, an expiry of 5000 would
    // be 5100 ms away and pass. From 0 it is exactly 5000 ms away, and 5001 is the first to pass.
    EXPECT_TRUE(build_host_request(url, AdmissionTicket{"a.b.c", "prod", 5001}, -100));

    // The host and path are well formed; the https scheme alone makes the URL unusable.
    auto bad = build_host_request("https://sig.example/ws/AB12CD", std::nullopt, T2030);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "audio stream error: signaling: invalid WebSocket URL");
}

TEST(IceSourceRefresh, AFixedListIsLeftAloneForcedOrNot) {
    async::Executor executor(1);
    IceSource source = default_ice_servers();
    for (bool force : {false, true}) {
        auto refreshed = test::run_task(executor.tasks(), refresh_dashboard_turn(source, force));
        // Looks at the task's result and also at what it holds, so that a failure carried inside
        // does not pass as success.
        ASSERT_TRUE(refreshed && *refreshed);
    }
    // The source must keep its kind as well as its contents, even after the forced refresh.
    EXPECT_FALSE(is_dashboard_input(source));
    EXPECT_EQ(current_ice_servers(source), default_ice_servers());
}

}  // namespace
}  // namespace tessel::rtc
