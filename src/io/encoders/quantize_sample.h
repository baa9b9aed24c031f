// Float to integer sample conversion with triangular dither, used by the WAV, AIFF and FLAC writers.
// Deterministic: every encoder starts its dither generator from the same seed.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace tessel {

inline constexpr std::uint64_t kDitherSeed = 0x9E3779B97F4A7C15ull;

// real-time: pure arithmetic on the caller's state.
inline std::int32_t quantize_sample(float sample, float scale, float lowest, std::uint64_t& dither_state) {
    auto step = [](std::uint64_t x) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    dither_state = step(dither_state);
    auto u1 = static_cast<std::uint32_t>(dither_state);
    dither_state = step(dither_state);
    auto u2 = static_cast<std::uint32_t>(dither_state);
    constexpr float kTwoToMinus32 = 0x1p-32f;
    float t1 = static_cast<float>(u1) * kTwoToMinus32 - 0.5f;
    float t2 = static_cast<float>(u2) * kTwoToMinus32 - 0.5f;
    float scaled = sample * scale;
    float v = (t2 + t1) + scaled;
    if (std::isnan(v)) {
        return 0;
    }
    if (v < lowest) {
        v = lowest;
    }
    if (v > scale) {
        v = scale;
    }
    float r = std::round(v);  // half away from zero
    if (r >= 2147483648.0f) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (r < -2147483648.0f) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(r);
}

}  // namespace tessel
