// Checks the protocol pieces of a speech session: the demand messages byte for byte, the ready check, the texts of
// session failures, the media socket's bearer value and the PCM decoding with a byte carried between messages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "net/tts/control_frame_of.h"
#include "net/tts/tts_audio_decode.h"
#include "net/tts/tts_demand.h"
#include "net/tts/tts_ready_check.h"
#include "net/tts/tts_session_error.h"
#include "support/alloc_counter.h"

namespace tessel::net {
namespace {

// Two tests expect this text: the ready check's refusal of a differing field, and
// tts_format_mismatch_error() called directly. It is spelled out here instead of being read from
// the code under test, so a change of wording fails both tests.
const std::string FORMAT_TEXT = "The TTS stream format does not match Tessel's mono 24 kHz contract.";

// The comparison is by bytes, so key order and the absence of spaces are part of what is checked.
// "clientId" comes before "clientType" because 'I' (0x49) sorts below 'T' (0x54), and "enabled"
// comes before "eventId" because 'n' sorts below 'v'.
TEST(TtsDemandMessagesTest, KeysInByteOrderWrittenCompactly) {
    auto m = build_tts_demand_messages("ev-7", "client-1", "en-us", "dticket");
    EXPECT_EQ(m.hello,
              R"({"clientId":"client-1","clientType":"tts_tessel","countsAsViewer":false,"eventId":"ev-7","lastSeq":0,"op":"hello"})");
    EXPECT_EQ(m.announcement,
              R"({"clientId":"client-1","consumer":"tessel","enabled":true,"eventId":"ev-7","lang":"en-us","op":"event.tts.user","ticket":"dticket"})");
}

TEST(TtsDemandMessagesTest, EscapesKeepEachMessageOneObject) {
    // The four arguments carry a quote, a backslash, a newline, and a control byte followed by a
    // two-byte UTF-8 letter and a slash. The first four must be escaped; the letter and the slash
    // must come through as they are.
    auto m = build_tts_demand_messages("a\"b", "c\\d", "e\nf", "t\x01\xc3\xa9/");
    EXPECT_EQ(m.hello,
              R"({"clientId":"c\\d","clientType":"tts_tessel","countsAsViewer":false,"eventId":"a\"b","lastSeq":0,"op":"hello"})");
    // An ordinary literal is needed here because a raw one would keep \xc3\xa9 as eight characters
    // instead of two bytes. That is why the JSON's own backslashes are doubled.
    EXPECT_EQ(m.announcement, "{\"clientId\":\"c\\\\d\",\"consumer\":\"tessel\",\"enabled\":true,\"eventId\":\"a\\\"b\","
                              "\"lang\":\"e\\nf\",\"op\":\"event.tts.user\",\"ticket\":\"t\\u0001\xc3\xa9/\"}");
    for (const auto& text : {m.hello, m.announcement}) {
        // parse() throws on malformed text, which fails the test, so this line checks the syntax
        // as well as fetching the value.
        auto parsed = nlohmann::json::parse(text);
        ASSERT_TRUE(parsed.is_object());
    }
    // Reading the ticket back shows that the escapes undo to the exact input bytes, which the text
    // comparison alone does not.
    EXPECT_EQ(nlohmann::json::parse(m.announcement)["ticket"], "t\x01\xc3\xa9/");
    // Bytes that are not UTF-8 cannot break the message.
    auto odd = build_tts_demand_messages("\xff", "c", "en", "t");
    // The byte 0xff can occur nowhere in UTF-8, and the event id goes into both messages. The JSON
    // parser refuses invalid UTF-8, so acceptance means the builder did not copy the byte through;
    // what it writes in its place is left open.
    EXPECT_TRUE(nlohmann::json::accept(odd.hello));
    EXPECT_TRUE(nlohmann::json::accept(odd.announcement));
}

struct ReadyCase {
    const char* name;
    ControlFrame frame;
    bool passes;
};

ControlFrame ready() { return frame_of("tts.ready"); }

// Starts from a new bare frame on each call, so a case differs from the passing frame just in the
// fields its lambda sets.
template <typename F>
ControlFrame ready_with(F change) {
    ControlFrame f = ready();
    change(f);
    return f;
}

TEST(TtsReadyCheckTest, EachFieldAbsentOrMatching) {
    const ReadyCase cases[] = {
        {"bare ready frame", ready(), true},
        {"every field matching", ready_with([](ControlFrame& f) {
             f.version = 1;
             f.event_id = "Ev-1";
             f.language = "en-us";
             f.format = "pcm_s16le";
             f.sample_rate = 24000;
             f.channels = 1;
         }),
         true},
        {"language normalises to the stream's", ready_with([](ControlFrame& f) { f.language = "EN_us"; }), true},
        {"a broader language", ready_with([](ControlFrame& f) { f.language = "en"; }), false},
        {"a language that does not normalise", ready_with([](ControlFrame& f) { f.language = "auto"; }), false},
        {"version 2", ready_with([](ControlFrame& f) { f.version = 2; }), false},
        {"event id in other letter case", ready_with([](ControlFrame& f) { f.event_id = "ev-1"; }), false},
        {"event id with a space", ready_with([](ControlFrame& f) { f.event_id = "Ev-1 "; }), false},
        {"other encoding", ready_with([](ControlFrame& f) { f.format = "PCM_S16LE"; }), false},
        {"48 kHz", ready_with([](ControlFrame& f) { f.sample_rate = 48000; }), false},
        {"stereo", ready_with([](ControlFrame& f) { f.channels = 2; }), false},
        {"provider and publisher play no part", ready_with([](ControlFrame& f) {
             f.provider = "x";
             f.publisher_ready = false;
             f.retryable = false;
         }),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one stream, event "Ev-1" in "en-us". The language is compared after
        // normalising ("EN_us" passes, "en" does not), while the event id must match byte for
        // byte.
        auto result = check_tts_ready_format(c.frame, "Ev-1", "en-us");
        EXPECT_EQ(static_cast<bool>(result), c.passes);
        if (!result) {
            // The error is the same whichever field differs, and it is not retryable.
            EXPECT_EQ(result.error(), (TtsSessionError{FORMAT_TEXT, false}));
        }
    }
}

// Pins the order of choice for an error frame: message first, then code, then a fixed text. A
// frame without a retryable flag counts as retryable. The frames are built on one another, so the
// last one holds both texts and shows that the message wins.
TEST(TtsSessionErrorTest, ErrorFrameTexts) {
    ControlFrame bare = frame_of("tts.error");
    EXPECT_EQ(tts_error_frame_error(bare), (TtsSessionError{"The TTS server reported an error.", true}));
    ControlFrame coded = bare;
    coded.code = "QUOTA";
    coded.retryable = false;
    EXPECT_EQ(tts_error_frame_error(coded), (TtsSessionError{"QUOTA", false}));
    ControlFrame both = coded;
    both.message = "Over quota.";
    // Set back to true so that the frame's flag is seen to pass through in both directions.
    both.retryable = true;
    EXPECT_EQ(tts_error_frame_error(both), (TtsSessionError{"Over quota.", true}));

    EXPECT_EQ(tts_invalid_control_frame_error(), (TtsSessionError{"TTS sent an invalid control frame.", false}));
    EXPECT_EQ(tts_format_mismatch_error(), (TtsSessionError{FORMAT_TEXT, false}));
    EXPECT_EQ(tts_connect_timeout_error(TtsSocket::Media), (TtsSessionError{"TTS media connection timed out.", true}));
    EXPECT_EQ(tts_connect_timeout_error(TtsSocket::Demand), (TtsSessionError{"TTS demand connection timed out.", true}));
    EXPECT_EQ(tts_connect_failed_error(TtsSocket::Media, "refused"),
              (TtsSessionError{"TTS media connection failed: refused", true}));
    EXPECT_EQ(tts_connect_failed_error(TtsSocket::Demand, "refused"),
              (TtsSessionError{"TTS demand connection failed: refused", true}));
}

TEST(TtsSessionErrorTest, BearerValueRefusesControlCharacters) {
    // A tab and bytes above 0x7f are allowed, although the tab is itself a control character.
    auto good = tts_media_authorization("abc\tdef \xc3\xa9");
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, "Bearer abc\tdef \xc3\xa9");
    // The last value needs its explicit length: built from the bare literal, the string would end
    // at the zero byte and be just "a", without the byte under test.
    for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(bad);
        auto refused = tts_media_authorization(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), (TtsSessionError{"The TTS ticket is invalid.", false}));
    }
}

// Copies the samples into a vector of their own, which lets the cases compare with ==. That copy
// allocates, so the allocation check further down calls decode_pcm_s16le directly.
std::vector<float> decode(TtsPcmDecoder& decoder, std::vector<std::uint8_t> bytes) {
    auto samples = decode_pcm_s16le(decoder, bytes);
    return {samples.begin(), samples.end()};
}

TEST(TtsPcmDecodeTest, SampleValues) {
    TtsPcmDecoder decoder;
    // The low byte comes first: 00 80 is 0x8000, or -32768, and gives -1.0. Both signs are divided
    // by 32768, so the largest value, 32767, stays just below 1.0. The results are exact in a
    // float, which is why plain equality holds.
    EXPECT_EQ(decode(decoder, {0x00, 0x80, 0xff, 0x7f, 0x00, 0x00, 0x01, 0x00, 0xff, 0xff}),
              (std::vector<float>{-1.0f, 0.999969482421875f, 0.0f, 3.0517578125e-05f, -3.0517578125e-05f}));
    // Ten bytes are five whole pairs, so nothing is left to carry.
    EXPECT_FALSE(decoder.carry.has_value());
}

TEST(TtsPcmDecodeTest, CarriedByteAcrossOddMessages) {
    auto s = [](int value) { return static_cast<float>(value) / 32768.0f; };
    struct Step {
        std::vector<std::uint8_t> message;
        std::vector<float> samples;
        std::optional<std::uint8_t> carry;
    };
    // In the first run 01 02 03 gives 0x0201 and keeps 03. The next message, 04 05, completes it
    // to 0x0403 and keeps 05, and the empty message leaves that 05 in place.
    const std::vector<std::pair<const char*, std::vector<Step>>> runs = {
        {"three, two, empty",
         {{{0x01, 0x02, 0x03}, {s(0x0201)}, 0x03}, {{0x04, 0x05}, {s(0x0403)}, 0x05}, {{}, {}, 0x05}}},
        {"one byte, then one byte", {{{0x10}, {}, 0x10}, {{0x20}, {s(0x2010)}, std::nullopt}}},
        {"carry then an odd message", {{{0x00}, {}, 0x00}, {{0x80, 0x34, 0x12, 0x99}, {-1.0f, s(0x1234)}, 0x99}}},
        {"empty message with nothing carried", {{{}, {}, std::nullopt}}},
    };
    for (const auto& [name, steps] : runs) {
        SCOPED_TRACE(name);
        // One decoder lasts for a whole run, since the byte kept between its messages is what is
        // being checked.
        TtsPcmDecoder decoder;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(decode(decoder, steps[i].message), steps[i].samples);
            EXPECT_EQ(decoder.carry, steps[i].carry);
        }
    }
}

TEST(TtsPcmDecodeTest, ClearDropsTheCarriedByteAndBufferOnlyGrows) {
    TtsPcmDecoder decoder;
    // 4001 zero bytes make 2000 samples and one byte over, so a single call sets up both the grown
    // buffer and the carried byte.
    decode(decoder, std::vector<std::uint8_t>(4001, 0));
    std::size_t grown = decoder.samples.capacity();
    EXPECT_GE(grown, 2000u);
    ASSERT_TRUE(decoder.carry.has_value());
    decoder.clear();
    EXPECT_FALSE(decoder.carry.has_value());
    // After a clear the next message starts a new pair instead of completing the dropped byte.
    EXPECT_EQ(decode(decoder, {0x00, 0x80}), std::vector<float>{-1.0f});
    // Neither clear() nor the much smaller message gives memory back, so the capacity is still the
    // one reached with 2000 samples.
    EXPECT_EQ(decoder.samples.capacity(), grown);

    // Messages no larger than the largest so far decode without allocating, a carried byte included.
    const std::vector<std::uint8_t> odd(3999, 0x11), even(4000, 0x22);
    // The scope opens after both messages are built, otherwise their own allocations would be
    // counted.
    test::AllocationScope scope;
    // The sizes make the carry come and go: 3999 bytes give 1999 samples and a carry, then 1 +
    // 4000 give 2000 and a carry, then 1 + 3999 give 2000 and none. No call needs more than the
    // 2000 samples already reserved.
    for (int i = 0; i < 8; ++i) {
        decode_pcm_s16le(decoder, odd);
        decode_pcm_s16le(decoder, even);
    }
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace tessel::net
