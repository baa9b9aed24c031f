// The sample formats a device stream can carry, with the names the system's texts use (I8 .. F64).
// Used by the device layer, its backends, input streams, output streams and the cue player.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessel {

enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ... "F64": the name as it appears in error and log texts.
std::string_view sample_format_name(SampleFormat format);

// Bytes of one sample in this format.
std::size_t sample_format_bytes(SampleFormat format);

}  // namespace tessel
