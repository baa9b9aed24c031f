// The format of a file recording ("kind" wav, flac, opus, mp3, aac, aiff with its settings), its channel
// limit and its JSON reader. Used by graph validation, the pipeline build and the recorder's encoder factory.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json_value_read.h"
#include "graph/value_enums.h"

namespace tessel {

enum class WavBitDepth : std::uint8_t { F32, I24, I16 };  // "f32", "i24", "i16"
enum class PcmBitDepth : std::uint8_t { I24, I16 };       // "i24", "i16"
enum class FlacCompression : std::uint8_t { Fast, Default, Best };  // "fast", "default", "best"

inline constexpr std::array<std::string_view, 3> WAV_BIT_DEPTH_NAMES = {"f32", "i24", "i16"};
inline constexpr std::array<std::string_view, 2> PCM_BIT_DEPTH_NAMES = {"i24", "i16"};
inline constexpr std::array<std::string_view, 3> FLAC_COMPRESSION_NAMES = {"fast", "default", "best"};
inline constexpr std::array<std::string_view, 6> RECORDING_FORMAT_KIND_NAMES = {"wav", "flac", "opus",
                                                                                "mp3", "aac",  "aiff"};

struct RecordingFormat {
    struct Wav {
        WavBitDepth bit_depth = WavBitDepth::F32;
        bool operator==(const Wav&) const = default;
    };
    struct Flac {
        PcmBitDepth bit_depth = PcmBitDepth::I24;
        FlacCompression compression = FlacCompression::Default;
        bool operator==(const Flac&) const = default;
    };
    struct Opus {
        std::uint32_t bitrate = 0;  // bits per second
        OpusApplication application = OpusApplication::Audio;
        bool operator==(const Opus&) const = default;
    };
    struct Mp3 {
        std::uint32_t bitrate_kbps = 0;
        bool operator==(const Mp3&) const = default;
    };
    struct Aac {
        std::uint32_t bitrate = 0;  // bits per second
        bool operator==(const Aac&) const = default;
    };
    struct Aiff {
        PcmBitDepth bit_depth = PcmBitDepth::I24;
        bool operator==(const Aiff&) const = default;
    };

    // Declaration order is the variant index and the index of the channel-limit table.
    std::variant<Wav, Flac, Opus, Mp3, Aac, Aiff> value = Wav{WavBitDepth::F32};

    // Same variant and equal settings.
    bool operator==(const RecordingFormat&) const = default;
};

// The value of "kind": "wav" .. "aiff".
std::string_view recording_format_kind_name(const RecordingFormat& format);

// Highest channel count a recording of this format may have: wav 512, flac 8, opus 2, mp3 2, aac 48, aiff 512.
std::uint16_t recording_format_channel_limit(const RecordingFormat& format);

// Reads a format from its tagged object form ({"kind": "flac", "bitDepth": "i16", "compression": "best"})
// or its array form (["flac", "i16", "best"]); the kind is settled before any other member is read.
json_read::ReadResult<RecordingFormat> read_recording_format(const nlohmann::json& value);

}  // namespace tessel
