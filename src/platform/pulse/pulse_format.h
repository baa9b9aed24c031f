// Mapping between the program's sample formats and PulseAudio's, and the buffer sizes streams ask for.
// Used by the PulseAudio host when it reports default formats and builds streams.
#pragma once

#include "io/device/sample_format.h"

#include <pulse/sample.h>

#include <cstdint>
#include <optional>

namespace tessel::pulse {

// The format the program reports for a device whose server-side format is `format`; 24-bit devices are opened
// as 32-bit integer streams and companded ones as 16-bit (the server converts).
SampleFormat program_format(pa_sample_format_t format);

// The server format carrying the program's format, or none when PulseAudio has none (I8, U16, U32, F64, I64, U64).
std::optional<pa_sample_format_t> server_format(SampleFormat format);

// Frames per data callback when the platform default buffer is asked for: 10 ms.
inline std::uint32_t default_period_frames(std::uint32_t rate) { return rate >= 100 ? rate / 100 : 1; }

}  // namespace tessel::pulse
