// Block conversions between device sample formats and 32-bit floats.
// Called on device stream threads by the input and output callbacks.
#include "io/device/sample_conversion.h"

namespace tessel {
namespace {
// Converts whole blocks between a device's sample type and float. Each public function switches on
// the buffer's format once and hands the block to a template loop for that type, so no format test
// runs per sample. The data pointer must really hold n samples of that type, as the cast checks
// nothing.
template <typename T>
void to_f32(const void* data, std::size_t n, float* out) {
    const T* in = static_cast<const T*>(data);
    // The element type picks the overload: an int16 of 16384 and a uint8 of 192 both give 0.5.
    for (std::size_t i = 0; i < n; ++i) out[i] = sample_to_f32(in[i]);
}

// Convert is a template argument, so each instance has its converter fixed at compile time.
template <typename T, T (*Convert)(float)>
void from_f32(const float* in, std::size_t n, void* data) {
    T* out = static_cast<T*>(data);
    // For int16, 0.5 becomes 16384, while 1.0 scales to 32768 and is limited to 32767.
    for (std::size_t i = 0; i < n; ++i) out[i] = Convert(in[i]);
}

// Float output is not limited: 1.5 or NaN reaches the device buffer unchanged.
float f32_identity(float x) { return x; }
double f32_widen(float x) { return static_cast<double>(x); }
}  // namespace

// real-time: one switch per block, then a plain loop.
bool convert_input_to_f32(const InputBuffer& buffer, float* out) {
    const std::size_t n = buffer.samples;
    switch (buffer.format) {
        case SampleFormat::I8: to_f32<std::int8_t>(buffer.data, n, out); return true;
        case SampleFormat::I16: to_f32<std::int16_t>(buffer.data, n, out); return true;
        case SampleFormat::I32: to_f32<std::int32_t>(buffer.data, n, out); return true;
        case SampleFormat::U8: to_f32<std::uint8_t>(buffer.data, n, out); return true;
        case SampleFormat::U16: to_f32<std::uint16_t>(buffer.data, n, out); return true;
        case SampleFormat::U32: to_f32<std::uint32_t>(buffer.data, n, out); return true;
        case SampleFormat::F32: to_f32<float>(buffer.data, n, out); return true;
        case SampleFormat::F64: to_f32<double>(buffer.data, n, out); return true;
        case SampleFormat::I64:
        case SampleFormat::U64: return false;
    }
    // Reached only for a value outside the enumerators; without a default case, compilers can warn
    // about an unhandled new format.
    return false;
}

// real-time: one switch per block, then a plain loop.
bool convert_f32_to_output(const float* in, OutputBuffer& buffer) {
    const std::size_t n = buffer.samples;
    switch (buffer.format) {
        case SampleFormat::I8: from_f32<std::int8_t, f32_to_i8>(in, n, buffer.data); return true;
        case SampleFormat::I16: from_f32<std::int16_t, f32_to_i16>(in, n, buffer.data); return true;
        case SampleFormat::I32: from_f32<std::int32_t, f32_to_i32>(in, n, buffer.data); return true;
        case SampleFormat::U8: from_f32<std::uint8_t, f32_to_u8>(in, n, buffer.data); return true;
        case SampleFormat::U16: from_f32<std::uint16_t, f32_to_u16>(in, n, buffer.data); return true;
        case SampleFormat::U32: from_f32<std::uint32_t, f32_to_u32>(in, n, buffer.data); return true;
        case SampleFormat::F32: from_f32<float, f32_identity>(in, n, buffer.data); return true;
        case SampleFormat::F64: from_f32<double, f32_widen>(in, n, buffer.data); return true;
        // The device buffer stays untouched here; build_output_stream rejects these formats before
        // a stream exists.
        case SampleFormat::I64:
        case SampleFormat::U64: return false;
    }
    return false;
}

}  // namespace tessel
