// The SDP check turns away text that is not a session description before it reaches the stack's lenient reader.
#include <gtest/gtest.h>

#include <string>

#include "rtc/stack/session_description.h"

namespace tessel::rtc {
namespace {

// The shortest text these tests need: version, origin, session name and one data-channel media
// line, each ended by CRLF. Its t= line is optional to the check, since the LF samples below leave
// it out and are still accepted.
constexpr const char* GOOD = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";

TEST(ParseSessionDescription, AcceptsDescriptionsWithLfOrCrlf) {
    auto parsed = parse_session_description(SdpType::Answer, GOOD);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->type, SdpType::Answer);
    // The accepted text comes back byte for byte, CRLFs included, so the check must not normalise
    // line ends.
    EXPECT_EQ(parsed->sdp, GOOD);
    EXPECT_TRUE(parse_session_description(
        SdpType::Offer, "v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"));
    // The last line needs no line end of its own.
    EXPECT_TRUE(parse_session_description(
        SdpType::Offer, "v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel"));
}

TEST(ParseSessionDescription, RefusesWhatIsNotSdp) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "empty description"},
        {"hello", "line 1 is not <type>=<value>"},
        {"{\"type\":\"offer\"}", "line 1 is not <type>=<value>"},
        {"o=- 1 2 IN IP4 0.0.0.0\r\n", "missing version line v=0"},
        {"v=1\r\n", "missing version line v=0"},
        {"v=0\r\ns=-\r\nm=application 9 x y\r\n", "missing origin line o="},
        {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\nm=application 9 x y\r\n", "missing session name line s="},
        {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\n", "missing media line m="},
        {"v=0\r\n\r\no=-\r\n", "empty line 2"},
        {"v=0\r\nO=- 1\r\n", "line 2 is not <type>=<value>"},
        {"v=0\r\no - 1\r\n", "line 2 is not <type>=<value>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_session_description(SdpType::Offer, c.text);
        // Stops the test here on an accepted text, because error() may only be read from a failed
        // result.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// The one section a peer of ours carries: a description without it would make a peer whose channels never open.
TEST(ParseSessionDescription, NeedsTheDataChannelSection) {
    // The port and format decide as much as the word "application": port 0 is refused, also as
    // "0/2", while a numeric format passes with DTLS/SCTP. Repeated spaces between fields do no
    // harm.
    const struct {
        const char* media;
        bool accepted;
    } cases[] = {
        {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel", true},
        {"m=application 50000 TCP/DTLS/SCTP webrtc-datachannel", true},
        {"m=application 9 DTLS/SCTP 5000", true},
        {"m=application  9  UDP/DTLS/SCTP  webrtc-datachannel", true},
        {"m=audio 9 UDP/TLS/RTP/SAVPF 111", false},
        {"m=video 9 UDP/TLS/RTP/SAVPF 96", false},
        {"m=application 0 UDP/DTLS/SCTP webrtc-datachannel", false},  // turned down by the other side
        {"m=application 0/2 UDP/DTLS/SCTP webrtc-datachannel", false},
        {"m=application 9 UDP/DTLS/SCTP", false},
        {"m=application 9 UDP/DTLS/SCTP bfcp", false},
        {"m=application 9 RTP/AVP 100", false},
        {"m=application", false},
        {"m=", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.media);
        // Everything but the media line is valid, so a refusal can only come from the row under
        // test.
        const std::string text = std::string("v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n") + c.media + "\r\n";
        for (const auto type : {SdpType::Offer, SdpType::Answer}) {
            auto parsed = parse_session_description(type, text);
            EXPECT_EQ(parsed.has_value(), c.accepted);
            if (!parsed) {
                EXPECT_EQ(parsed.error(), "missing data-channel media line m=application");
            }
        }
    }
}

TEST(ParseSessionDescription, TakesAsManyMediaSectionsAsOursHaveAndNoMore) {
    // The stack makes transports and threads for each section: an offer with 700 took 2,100 threads.
    std::string text = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    for (std::size_t i = 0; i < MAX_MEDIA_SECTIONS; ++i) text += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    EXPECT_TRUE(parse_session_description(SdpType::Offer, text));
    // The data-channel section is still there, so this refusal comes from the count alone, which
    // takes in audio sections too. The expected text spells out the limit as 1 and must change
    // together with MAX_MEDIA_SECTIONS.
    text += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
    for (const auto type : {SdpType::Offer, SdpType::Answer}) {
        auto parsed = parse_session_description(type, text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), "more than 1 media line m=");
    }
}

}  // namespace
}  // namespace tessel::rtc
