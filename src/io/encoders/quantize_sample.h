// Float to integer sample conversion with triangular dither, used by the WAV, AIFF and FLAC writers.
// Deterministic: every encoder starts its dither generator from the same seed.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <cstring>

#include "dsp/simd.h"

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

// real-time: what quantize_sample gives sample by sample, bit for bit and with the same dither sequence, for a
// whole span into `out` (as many values as `in` has). The generator's steps depend on each other, so they run
// first, a chunk at a time; the scaling, clamping and rounding then run four lanes at once, without the libm call
// per sample that std::round is. Rounding half away from zero: truncating v + (0.5 - 2^-25) with v's sign gives
// std::round(v) for every float (the sum's own rounding never carries a value below .5 across an integer).
inline void quantize_block(std::span<const float> in, std::int32_t* out, float scale, float lowest,
                           std::uint64_t& dither_state) {
    if (!(scale < 2147483648.0f) || !(lowest >= -2147483648.0f)) {
        // Beyond 32-bit integers the lanes' conversion would overflow: keep the scalar form's saturation.
        for (std::size_t i = 0; i < in.size(); ++i) out[i] = quantize_sample(in[i], scale, lowest, dither_state);
        return;
    }
    using simd::Float4;
    using simd::Int4;
    constexpr std::size_t kChunk = 256;
    constexpr float kTwoToMinus32 = 0x1p-32f;
    constexpr float kJustBelowHalf = 0.49999997f;  // 0.5 - 2^-25
    alignas(16) float dither[kChunk];
    const Float4 scale4 = simd::splat(scale);
    const Float4 lowest4 = simd::splat(lowest);
    const Float4 half_up = simd::splat(kJustBelowHalf);
    const Float4 half_down = simd::splat(-kJustBelowHalf);
    const Float4 zero = simd::splat(0.0f);
    std::uint64_t x = dither_state;
    for (std::size_t at = 0; at < in.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, in.size() - at);
        for (std::size_t i = 0; i < n; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            const float t1 = static_cast<float>(static_cast<std::uint32_t>(x)) * kTwoToMinus32 - 0.5f;
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            const float t2 = static_cast<float>(static_cast<std::uint32_t>(x)) * kTwoToMinus32 - 0.5f;
            dither[i] = t2 + t1;
        }
        const float* src = in.data() + at;
        std::int32_t* dst = out + at;
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            Float4 v = simd::load(dither + i) + simd::load(src + i) * scale4;
            v = simd::select(v == v, v, zero);  // NaN gives 0
            v = simd::select(v < lowest4, lowest4, v);
            v = simd::select(v > scale4, scale4, v);
            const Int4 r = __builtin_convertvector(v + simd::select(v < zero, half_down, half_up), Int4);
            std::memcpy(dst + i, &r, sizeof r);
        }
        for (; i < n; ++i) {
            float v = dither[i] + src[i] * scale;
            if (std::isnan(v)) v = 0.0f;
            v = v < lowest ? lowest : v;
            v = v > scale ? scale : v;
            dst[i] = static_cast<std::int32_t>(v + (v < 0.0f ? -kJustBelowHalf : kJustBelowHalf));
        }
    }
    dither_state = x;
}

}  // namespace tessel
