// The "ctrl" channel's messages: what a received text means (a table over the kinds and their malformed forms,
// the bounds on a remote name and channel count), the identity a session announces, and the round-trip arithmetic.
#include <gtest/gtest.h>


#include "rtc/session/ctrl_message.h"

namespace tessel::rtc {
namespace {

// Turns a parsed message into one line of text, so that the table can compare kind and fields as a
// single string. std::visit needs an overload for each alternative, so a new message kind has to
// be added here before this compiles.
struct Describe {
    std::string operator()(const CtrlBye&) const { return "bye"; }
    std::string operator()(const CtrlPing& p) const { return "ping:" + p.token; }
    std::string operator()(const CtrlPong& p) const { return "pong:" + std::to_string(p.sent_ms); }
    std::string operator()(const CtrlHello& h) const { return "hello:" + h.name + ":" + std::to_string(h.channels); }
};

// Parses and describes in one step. "none" stands for a message that was ignored and can't be
// mistaken for a kind, as each of those has its own word.
std::string meaning(std::string_view bytes, bool is_text = true) {
    auto message = parse_ctrl_message(bytes, is_text);
    return message ? std::visit(Describe{}, *message) : "none";
}

// The first letter picks the kind, and each has its own strictness. "B" must stand alone, "P"
// takes whatever text follows, "Q" needs an unsigned 64-bit decimal with at most one leading plus,
// so 2^64 - 1 is read and 2^64 is ignored. After "M", broken JSON drops the whole message, but a
// field of the wrong type just falls back to an empty name or 0 channels.
TEST(CtrlMessage, ReadsEachKindAndIgnoresTheRest) {
    const struct {
        std::string bytes;
        bool is_text;
        std::string meaning;
    } cases[] = {
        {"B", true, "bye"},
        {"B", false, "none"},  // a binary message means nothing on "ctrl"
        {"Bye", true, "none"},
        {"", true, "none"},
        {"X12", true, "none"},
        {"P", true, "ping:"},
        {"P1734530000123", true, "ping:1734530000123"},
        {"Pnot a number", true, "ping:not a number"},
        {"Q", true, "none"},
        {"Q-5", true, "none"},
        {"Q12a", true, "none"},
        {"Q18446744073709551616", true, "none"},
        {"Q18446744073709551615", true, "pong:18446744073709551615"},
        {"Q+5", true, "pong:5"},
        {"Q++5", true, "none"},
        {"Q+", true, "none"},
        {"Q0007", true, "pong:7"},
        {"Q 7", true, "none"},
        {"M{}", true, "hello::0"},
        {"M[]", true, "hello::0"},
        {"M \n{\"n\":\"Studio\",\"c\":2} \t", true, "hello:Studio:2"},
        {"M{\"n\":\"Studio\",\"c\":2}x", true, "none"},
        {"Mnot json", true, "none"},
        {"M", true, "none"},
        {"M{\"c\":-1}", true, "hello::0"},
        {"M{\"c\":2.5}", true, "hello::0"},
        {"M{\"c\":\"2\"}", true, "hello::0"},
        {"M{\"n\":7,\"c\":3}", true, "hello::3"},
        // Counts are held to 0..255 natively: no wrap of 256 to 0 or of 2^32 + 2 to 2.
        {"M{\"c\":255}", true, "hello::255"},
        {"M{\"c\":256}", true, "hello::255"},
        {"M{\"c\":4294967298}", true, "hello::255"},
        {"M{\"c\":18446744073709551615}", true, "hello::255"},
        // A remote name loses control and direction-override characters and is cut to 64 characters.
        {"M{\"n\":\"a\\nb\\u0000c\\u202ed\\u0085e\"}", true, "hello:abcde:0"},
        {"M{\"n\":\"" + std::string(70, 'x') + "\"}", true, "hello:" + std::string(64, 'x') + ":0"},
        {"M{\"n\":\"" + std::string(30, 'x') + std::string(40, 'y') + "\"}", true,
         "hello:" + std::string(30, 'x') + std::string(34, 'y') + ":0"},
        {"M{\"n\":\"\xc3\xbc" + std::string(70, 'x') + "\"}", true, "hello:\xc3\xbc" + std::string(63, 'x') + ":0"},
        // Text that is not UTF-8 is ignored whatever its first byte.
        {"B\xff", true, "none"},
        {"P\xff", true, "none"},
        {"M{\"n\":\"\xc3\"}", true, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // The name limit counts characters, not bytes: a two-byte letter followed by 70 x keeps 63
        // of them, 64 characters in 65 bytes.
        EXPECT_EQ(meaning(c.bytes, c.is_text), c.meaning);
    }
}

TEST(CtrlMessage, PongEchoesThePingsText) {
    // The token is never read as a number on the way back, so an empty one or plain words must
    // return unchanged.
    for (const std::string token : {"", "1734530000123", "anything at all"}) {
        EXPECT_EQ(ctrl_pong_message(CtrlPing{token}), "Q" + token);
    }
    EXPECT_EQ(ctrl_ping_message(1734530000123), "P1734530000123");
    // The full circle: the time sent in a ping comes back in the pong as the same number, from
    // which the sender can work out the round trip.
    EXPECT_EQ(meaning(ctrl_pong_message(CtrlPing{"1734530000123"})), "pong:1734530000123");
}

// The expected texts are compared byte for byte, so key order and the absence of spaces matter.
// The dashboard-input row is given 6 channels and announces 1, while a collaborator's 0 stays 0.
// Quotes and line breaks in the own name are escaped, not removed as they are from a received one.
TEST(CtrlMessage, AnnouncesTheSessionsIdentityCompactlyInKeyOrder) {
    const struct {
        std::string name;
        std::uint32_t channels;
        WebRtcProfile profile;
        NetCodec codec;
        std::string message;
    } cases[] = {
        {"Studio", 2, WebRtcProfile::Collaborator, NetCodec::Opus,
         R"(M{"c":2,"format":"opus","n":"Studio","profile":"collaborator","sampleRate":48000,"version":1})"},
        {"Desk", 6, WebRtcProfile::DashboardInput, NetCodec::PcmI16,
         R"(M{"c":1,"format":"pcm-i16","n":"Desk","profile":"dashboard-input","sampleRate":48000,"version":1})"},
        {"say \"hi\"\n", 0, WebRtcProfile::Collaborator, NetCodec::PcmF32,
         R"(M{"c":0,"format":"pcm-f32","n":"say \"hi\"\n","profile":"collaborator","sampleRate":48000,"version":1})"},
        {"", 1, WebRtcProfile::Collaborator, NetCodec::Opus,
         R"(M{"c":1,"format":"opus","n":"","profile":"collaborator","sampleRate":48000,"version":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ctrl_hello_message(c.name, c.channels, c.profile, c.codec), c.message);
    }
}

// Clocks can step back between ping and pong. A plain unsigned subtraction of 5 from 0 would wrap,
// and its low 32 bits would read 4294967291 ms; the result has to be 0 instead.
TEST(CtrlMessage, RoundTripIsZeroForAPingFromTheFuture) {
    const struct {
        std::uint64_t sent, now;
        std::uint32_t ms;
    } cases[] = {
        {1000, 1042, 42},
        {1042, 1042, 0},
        {1043, 1042, 0},
        {5, 0, 0},
        {0, (std::uint64_t{1} << 32) + 7, 7},  // the low 32 bits of a very long trip
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sent) + " -> " + std::to_string(c.now));
        EXPECT_EQ(ctrl_round_trip_ms(c.sent, c.now), c.ms);
    }
    // Holds the clock to milliseconds since the Unix epoch: a count in seconds, or one from the
    // start of the process, would be far below this bound.
    EXPECT_GT(wall_clock_ms(), 1'600'000'000'000u);
}

}  // namespace
}  // namespace tessel::rtc
