// Conversions between device sample formats and the 32-bit floats the audio path works in: captured samples to
// float (no clamping) and float to device samples (limited, truncated toward zero, NaN as silence).
// Called by input-stream and output-stream callbacks and by the virtual backend.
#pragma once

#include "io/device/sample_format.h"
#include "io/device/stream_callbacks.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tessel {

// Formats a stream can carry through the conversions: all but I64 and U64.
constexpr bool sample_format_convertible(SampleFormat format) {
    return format != SampleFormat::I64 && format != SampleFormat::U64;
}

// ---- device sample -> float (capture) ----
inline float sample_to_f32(std::int8_t x) { return static_cast<float>(x) / 128.0f; }
inline float sample_to_f32(std::int16_t x) { return static_cast<float>(x) / 32768.0f; }
inline float sample_to_f32(std::int32_t x) { return static_cast<float>(x) * 0x1p-31f; }
inline float sample_to_f32(std::uint8_t x) { return (static_cast<float>(x) - 128.0f) / 128.0f; }
inline float sample_to_f32(std::uint16_t x) { return (static_cast<float>(x) - 32768.0f) / 32768.0f; }
inline float sample_to_f32(std::uint32_t x) {
    return static_cast<float>(static_cast<std::int32_t>(x - 2147483648u)) * 0x1p-31f;
}
inline float sample_to_f32(float x) { return x; }
inline float sample_to_f32(double x) { return static_cast<float>(x); }

// ---- float -> device sample (render) ----
inline std::int8_t f32_to_i8(float x) {
    if (std::isnan(x)) return 0;
    float v = x * 128.0f;
    if (v >= 127.0f) return 127;
    if (v <= -128.0f) return -128;
    return static_cast<std::int8_t>(v);
}
inline std::int16_t f32_to_i16(float x) {
    if (std::isnan(x)) return 0;
    float v = x * 32768.0f;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(v);
}
inline std::int32_t f32_to_i32(float x) {
    if (std::isnan(x)) return 0;
    double v = static_cast<double>(x) * 2147483648.0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<std::int32_t>(v);
}
inline std::uint8_t f32_to_u8(float x) { return static_cast<std::uint8_t>(f32_to_i8(x) + 128); }
inline std::uint16_t f32_to_u16(float x) { return static_cast<std::uint16_t>(f32_to_i16(x) + 32768); }
inline std::uint32_t f32_to_u32(float x) { return static_cast<std::uint32_t>(f32_to_i32(x)) + 2147483648u; }

// real-time: converts `buffer.samples` captured samples into out[0..samples). Returns false (and writes nothing)
// for I64 and U64.
bool convert_input_to_f32(const InputBuffer& buffer, float* out);

// real-time: writes in[0..buffer.samples) into the device buffer in its format. Returns false (and writes
// nothing) for I64 and U64.
bool convert_f32_to_output(const float* in, OutputBuffer& buffer);

}  // namespace tessel
