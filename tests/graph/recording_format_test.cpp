// Checks the recording format reader (kind first, members after), equality and channel limits.
// The format decides the recorder's encoder and whether an existing file belongs to a running recorder.
#include "graph/recording_format.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

using Json = nlohmann::json;

// Gives the reader's message or "<ok>", so that one table can hold accepted and refused inputs.
// Malformed JSON would throw from Json::parse instead of giving a message.
std::string message_of(const char* json) {
    auto result = read_recording_format(Json::parse(json));
    return result ? std::string("<ok>") : result.error();
}

// The kind is settled before any other member is judged, because it decides which members exist.
// `{"kind": 1, "bitDepth": 5}` therefore reports the kind, although `bitDepth` sorts first, and an
// unknown kind such as `ogg` hides the bad bitrate beside it.
TEST(RecordingFormatTest, Messages) {
    // In array form the kind is taken off the front and the lengths count what remains: `["wav"]`
    // reports 0 and `["mp3", 1, 2]` reports 2. A wrong element is reported before a surplus one,
    // as `["opus", "x", "audio", 3]` shows. Enum members accept an empty map as well as null for
    // their payload, unlike a node's `kind`, which refuses `{"gain": {}}`. A bitrate must fit a
    // u32, so 5000000000 is out of range, being above 4294967295.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"kind": "wav", "bitDepth": "i24"})", "<ok>"},
        {R"({"kind": "wav"})", "missing field `bitDepth`"},
        {R"({"kind": "flac"})", "missing field `bitDepth`"},
        {R"({"kind": "flac", "compression": "best"})", "missing field `bitDepth`"},
        {R"({"kind": "opus"})", "missing field `bitrate`"},
        {R"({"kind": "opus", "bitrate": 64000})", "missing field `application`"},
        {R"({"bitDepth": "i24"})", "missing field `kind`"},
        {R"({"kind": 1, "bitDepth": 5})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"kind": "WAV"})", "unknown variant `WAV`, expected one of `wav`, `flac`, `opus`, `mp3`, `aac`, `aiff`"},
        {R"({"kind": "ogg", "bitrate": "x"})", "unknown variant `ogg`, expected one of `wav`, `flac`, `opus`, `mp3`, `aac`, `aiff`"},
        {R"({"kind": "wav", "bitDepth": "f24"})", "unknown variant `f24`, expected one of `f32`, `i24`, `i16`"},
        {R"({"kind": "aiff", "bitDepth": "f32"})", "unknown variant `f32`, expected `i24` or `i16`"},
        {R"({"kind": "flac", "bitDepth": "i16", "compression": "max"})",
         "unknown variant `max`, expected one of `fast`, `default`, `best`"},
        // A wrong value comes before a missing key; of two wrong values the key that sorts first.
        {R"({"kind": "flac", "compression": 1})", "invalid type: integer `1`, expected string or map"},
        {R"({"kind": "opus", "bitrate": -1, "application": 3})", "invalid type: integer `3`, expected string or map"},
        {R"({"kind": "mp3", "bitrateKbps": 192.0})", "invalid type: floating point `192.0`, expected u32"},
        {R"({"kind": "mp3", "bitrateKbps": 192})", "<ok>"},
        {R"({"kind": "opus", "bitrate": -1, "application": "voip"})", "invalid value: integer `-1`, expected u32"},
        {R"({"kind": "opus", "bitrate": 5000000000, "application": "voip"})",
         "invalid value: integer `5000000000`, expected u32"},
        {R"({"kind": "aac", "bitrate": 1e20})", "invalid type: floating point `100000000000000000000.0`, expected u32"},
        {R"({"kind": "wav", "bitDepth": {"i16": {}}})", "<ok>"},
        {R"({"kind": "wav", "bitDepth": {"i16": null}})", "<ok>"},
        {R"({"kind": "wav", "bitDepth": {"i16": 0}})", "invalid type: integer `0`, expected unit"},
        {R"({"kind": "wav", "bitDepth": {"x16": null}})", "unknown variant `x16`, expected one of `f32`, `i24`, `i16`"},
        {R"({"kind": "wav", "bitDepth": {}})", "invalid value: map, expected map with a single key"},
        {R"({"kind": "opus", "bitrate": 1, "application": {"voip": {}}})", "<ok>"},
        {R"("wav")", R"(invalid type: string "wav", expected internally tagged enum RecordingFormat)"},
        {"null", "invalid type: null, expected internally tagged enum RecordingFormat"},
        {R"(["flac", "i16", "best"])", "<ok>"},
        {R"(["wav"])", "invalid length 0, expected struct variant RecordingFormat::Wav with 1 element"},
        {R"(["flac", "i16"])", "invalid length 1, expected struct variant RecordingFormat::Flac with 2 elements"},
        {R"(["mp3", 1, 2])", "invalid length 2, expected 1 element in sequence"},
        {R"(["opus", 1, "audio", 3])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["opus", "x", "audio", 3])", R"(invalid type: string "x", expected u32)"},
        {"[]", "missing field `kind`"},
        {"[3]", "invalid type: integer `3`, expected variant identifier"},
    };
    for (const auto& [json, message] : cases) {
        // Adds the input to a failure report, as the message alone would not tell which row
        // produced it.
        SCOPED_TRACE(json);
        EXPECT_EQ(message_of(json), message);
    }
}

TEST(RecordingFormatTest, Values) {
    // The position of `kind` in the text must not matter, even though it is needed first.
    // Json::parse also sorts object keys, so both spellings reach the reader as the same value.
    auto aiff_last = read_recording_format(Json::parse(R"({"bitDepth": "i24", "kind": "aiff"})"));
    auto aiff_first = read_recording_format(Json::parse(R"({"kind": "aiff", "bitDepth": "i24"})"));
    ASSERT_TRUE(aiff_last && aiff_first);
    EXPECT_EQ(*aiff_last, (RecordingFormat{RecordingFormat::Aiff{PcmBitDepth::I24}}));
    EXPECT_EQ(*aiff_first, *aiff_last);
    // The unknown key `x` is ignored here as in the node records, even with an array as its value.
    EXPECT_EQ(*read_recording_format(Json::parse(R"({"kind": "opus", "bitrate": 64000, "application": "voip", "x": [1]})")),
              (RecordingFormat{RecordingFormat::Opus{64000, OpusApplication::Voip}}));
    // After the kind, the array gives the bit depth and then the compression.
    EXPECT_EQ(*read_recording_format(Json::parse(R"(["flac", "i16", "best"])")),
              (RecordingFormat{RecordingFormat::Flac{PcmBitDepth::I16, FlacCompression::Best}}));
    // Pins the default that a file recording node receives when its `format` is absent; changing
    // it would change what such documents record.
    EXPECT_EQ(RecordingFormat{}, (RecordingFormat{RecordingFormat::Wav{WavBitDepth::F32}}));
}

TEST(RecordingFormatTest, EqualityComparesKindAndEverySetting) {
    // No two entries may be equal, because the loop expects equality just where the indexes match.
    // Neighbours differ in a single setting where they share a kind, and Mp3 and Aac both appear
    // with 192, so a comparison that skipped the kind or one setting would be caught.
    const RecordingFormat formats[] = {
        {RecordingFormat::Wav{WavBitDepth::F32}},
        {RecordingFormat::Wav{WavBitDepth::I16}},
        {RecordingFormat::Flac{PcmBitDepth::I16, FlacCompression::Best}},
        {RecordingFormat::Flac{PcmBitDepth::I16, FlacCompression::Fast}},
        {RecordingFormat::Flac{PcmBitDepth::I24, FlacCompression::Best}},
        {RecordingFormat::Opus{64000, OpusApplication::Voip}},
        {RecordingFormat::Opus{64000, OpusApplication::Audio}},
        {RecordingFormat::Opus{96000, OpusApplication::Voip}},
        {RecordingFormat::Mp3{192}},
        {RecordingFormat::Mp3{128}},
        {RecordingFormat::Aac{192}},
        {RecordingFormat::Aiff{PcmBitDepth::I16}},
        {RecordingFormat::Aiff{PcmBitDepth::I24}},
    };
    // Compares each pair in both orders, and each entry with itself: 13 entries give 169
    // comparisons.
    for (std::size_t a = 0; a < std::size(formats); ++a) {
        for (std::size_t b = 0; b < std::size(formats); ++b) {
            // The indexes identify the failing pair in the list above.
            EXPECT_EQ(formats[a] == formats[b], a == b) << a << " vs " << b;
        }
    }
}

TEST(RecordingFormatTest, ChannelLimitsAndKindNames) {
    // The formats are built with default settings, as the expected limit is tied to the kind: 8
    // channels for Flac, 2 for Opus and Mp3, 48 for Aac, and 512 for Wav and Aiff. The names must
    // match the `kind` strings that the reader accepts.
    const std::tuple<RecordingFormat, std::uint16_t, const char*> cases[] = {
        {{RecordingFormat::Wav{}}, 512, "wav"},   {{RecordingFormat::Flac{}}, 8, "flac"},
        {{RecordingFormat::Opus{}}, 2, "opus"},   {{RecordingFormat::Mp3{}}, 2, "mp3"},
        {{RecordingFormat::Aac{}}, 48, "aac"},    {{RecordingFormat::Aiff{}}, 512, "aiff"},
    };
    for (const auto& [format, limit, name] : cases) {
        EXPECT_EQ(recording_format_channel_limit(format), limit);
        EXPECT_EQ(recording_format_kind_name(format), name);
    }
}

}  // namespace
}  // namespace tessel
