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

#include "core/cpu_features.h"
#include "dsp/simd.h"

namespace tessel {

inline constexpr std::uint64_t kDitherSeed = 0x9E3779B97F4A7C15ull;

namespace dither_detail {

// One step of the dither generator (xorshift64).
constexpr std::uint64_t step(std::uint64_t x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// The generator is linear over GF(2), so advancing a state by a fixed number of steps is a 64 x 64 bit matrix: the
// XOR of its columns for the state's set bits, here gathered a byte of the state at a time (eight tables of the
// XORs of eight columns). quantize_block uses it to start four runs of the sequence at once.
struct Jump {
    std::uint64_t table[8][256];
};

consteval Jump make_jump(int steps) {
    std::uint64_t column[64] = {};
    for (int b = 0; b < 64; ++b) {
        std::uint64_t x = std::uint64_t{1} << b;
        for (int s = 0; s < steps; ++s) x = step(x);
        column[b] = x;
    }
    Jump jump{};
    for (int k = 0; k < 8; ++k) {
        for (int v = 0; v < 256; ++v) {
            std::uint64_t r = 0;
            for (int j = 0; j < 8; ++j)
                if ((v >> j) & 1) r ^= column[8 * k + j];
            jump.table[k][v] = r;
        }
    }
    return jump;
}

// real-time: pure arithmetic.
inline std::uint64_t advance(const Jump& jump, std::uint64_t x) {
    std::uint64_t r = 0;
    for (int k = 0; k < 8; ++k) r ^= jump.table[k][(x >> (8 * k)) & 0xFFu];
    return r;
}

// Samples per run: each sample takes two steps.
inline constexpr std::size_t kRun = 32;
inline constexpr Jump kRunJump = make_jump(2 * kRun);

// real-time: the triangular dither value of the next two steps of `x`.
inline float next_dither(std::uint64_t& x) {
    constexpr float kTwoToMinus32 = 0x1p-32f;
    x = step(x);
    const float t1 = static_cast<float>(static_cast<std::uint32_t>(x)) * kTwoToMinus32 - 0.5f;
    x = step(x);
    const float t2 = static_cast<float>(static_cast<std::uint32_t>(x)) * kTwoToMinus32 - 0.5f;
    return t2 + t1;
}

// The four runs' generator states: in two vectors of two 64-bit lanes (SSE2, which every x86-64 has), or in one of
// four on processors with AVX2.
typedef std::uint64_t State2 __attribute__((vector_size(16)));
typedef std::uint64_t State4 __attribute__((vector_size(32)));
struct StatePairs {
    State2 a, b;
};

// real-time: one step of every state. (States go by reference: a four-lane vector passed by value would take a
// calling convention of its own without AVX.)
template <typename S>
[[gnu::always_inline]] inline void step_lanes(S& x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
}
[[gnu::always_inline]] inline void step_lanes(StatePairs& x) {
    step_lanes(x.a);
    step_lanes(x.b);
}

[[gnu::always_inline]] inline simd::Bits4 low_halves(const StatePairs& x) {
    return __builtin_shufflevector(reinterpret_cast<simd::Bits4>(x.a), reinterpret_cast<simd::Bits4>(x.b), 0, 2, 4, 6);
}
[[gnu::always_inline]] inline simd::Bits4 low_halves(const State4& x) {
    typedef std::uint32_t Bits8 __attribute__((vector_size(32)));
    const auto bits = reinterpret_cast<Bits8>(x);
    return __builtin_shufflevector(bits, bits, 0, 2, 4, 6);
}

// real-time: u / 2^32 - 0.5 for each of four 32-bit values u, as next_dither computes it: the halves of u convert
// exactly and their sum rounds once, as the conversion of u itself does.
[[gnu::always_inline]] inline simd::Float4 unit_of(simd::Bits4 u) {
    const auto high = __builtin_convertvector(reinterpret_cast<simd::Int4>(u >> 16), simd::Float4);
    const auto low = __builtin_convertvector(reinterpret_cast<simd::Int4>(u & 0xFFFFu), simd::Float4);
    return (high * 65536.0f + low) * 0x1p-32f - 0.5f;
}

// real-time: kRun dither values of each of the four runs whose states `s` holds, the run k's into out[k * kRun...];
// every four samples of the four runs are turned from one vector per sample into one vector per run.
template <typename S>
[[gnu::always_inline]] inline void fill_four_runs(float* out, S& s) {
    static_assert(kRun % 4 == 0);
    for (std::size_t j = 0; j < kRun; j += 4) {
        simd::Float4 v[4];
        for (auto& d : v) {
            step_lanes(s);
            const simd::Float4 t1 = unit_of(low_halves(s));
            step_lanes(s);
            d = unit_of(low_halves(s)) + t1;
        }
        const simd::Float4 p0 = __builtin_shufflevector(v[0], v[1], 0, 4, 1, 5);
        const simd::Float4 p1 = __builtin_shufflevector(v[2], v[3], 0, 4, 1, 5);
        const simd::Float4 p2 = __builtin_shufflevector(v[0], v[1], 2, 6, 3, 7);
        const simd::Float4 p3 = __builtin_shufflevector(v[2], v[3], 2, 6, 3, 7);
        simd::store(out + j, __builtin_shufflevector(p0, p1, 0, 1, 4, 5));
        simd::store(out + kRun + j, __builtin_shufflevector(p0, p1, 2, 3, 6, 7));
        simd::store(out + 2 * kRun + j, __builtin_shufflevector(p2, p3, 0, 1, 4, 5));
        simd::store(out + 3 * kRun + j, __builtin_shufflevector(p2, p3, 2, 3, 6, 7));
    }
}

// real-time: the four runs of 4 * kRun values from `x` on, in two-lane vectors; gives the state after them.
inline std::uint64_t fill_chunk_portable(float* out, std::uint64_t x, std::uint64_t s1, std::uint64_t s2,
                                         std::uint64_t s3) {
    StatePairs s{State2{x, s1}, State2{s2, s3}};
    fill_four_runs(out, s);
    return s.b[1];
}

#if defined(__x86_64__)
// real-time: the same in one four-lane vector.
__attribute__((target("avx2"))) inline std::uint64_t fill_chunk_avx2(float* out, std::uint64_t x, std::uint64_t s1,
                                                                     std::uint64_t s2, std::uint64_t s3) {
    State4 s{x, s1, s2, s3};
    fill_four_runs(out, s);
    return s[3];
}
#endif

// real-time: the next `n` dither values of `x` into `out`, the same sequence next_dither gives one by one. Each step
// depends on the one before, so a single run is bound by its latency: four runs of kRun samples, each started at
// its place in the sequence by a jump, go side by side in vector lanes.
inline void fill_dither(float* out, std::size_t n, std::uint64_t& x) {
#if defined(__x86_64__)
    const bool wide = cpu_has_avx2();
#endif
    std::size_t i = 0;
    for (; i + 4 * kRun <= n; i += 4 * kRun) {
        const std::uint64_t s1 = advance(kRunJump, x);
        const std::uint64_t s2 = advance(kRunJump, s1);
        const std::uint64_t s3 = advance(kRunJump, s2);
#if defined(__x86_64__)
        if (wide) {
            x = fill_chunk_avx2(out + i, x, s1, s2, s3);
            continue;
        }
#endif
        x = fill_chunk_portable(out + i, x, s1, s2, s3);
    }
    for (; i < n; ++i) out[i] = next_dither(x);
}

}  // namespace dither_detail

// real-time: pure arithmetic on the caller's state.
inline std::int32_t quantize_sample(float sample, float scale, float lowest, std::uint64_t& dither_state) {
    float scaled = sample * scale;
    float v = dither_detail::next_dither(dither_state) + scaled;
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
// whole span into `out` (as many values as `in` has). The dither runs first, a chunk at a time; the scaling,
// clamping and rounding then run four lanes at once, without the libm call per sample that std::round is. Rounding half away from zero: truncating v + (0.5 - 2^-25) with v's sign gives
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
        dither_detail::fill_dither(dither, n, x);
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
