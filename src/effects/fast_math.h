// Logarithm and power of two, several lanes at a time and without branches or selects, for the
// per-sample level maths of the compressor and de-esser (the library calls cost several times as much).
// Error bounds, checked in tests/effects/fast_kernels_test.cpp: log2 within 1.5e-7 x max(1, |log2 x|)
// (0.9 micro-dB per dB of level), exp2 within 3e-7 relative. F is a float vector type of simd.h.
#pragma once

#include "dsp/simd.h"

namespace tessel {

// log2 of positive, finite, normal lanes (anything else gives an unspecified value).
template <typename F>
[[gnu::always_inline]] inline F fast_log2(F x) {
    using I = simd::IntOf<F>;
    // Split x = 2^e x m with m in [sqrt(1/2), sqrt(2)), so that the series below converges fast:
    // offsetting the bits by those of sqrt(1/2) moves the exponent boundary there.
    constexpr std::int32_t sqrt_half = 0x3f3504f3;
    const I k = reinterpret_cast<I>(x) - sqrt_half;
    const F e = __builtin_convertvector(k >> 23, F);
    const F m = reinterpret_cast<F>((k & 0x007fffff) + sqrt_half);
    const F one = simd::splat_as<F>(1.0f);
    const F t = (m - one) / (m + one);
    const F t2 = t * t;
    // 2 / ln 2 x atanh(t) = log2(m)
    const F c0 = simd::splat_as<F>(2.88539008f), c1 = simd::splat_as<F>(0.961796694f);
    const F c2 = simd::splat_as<F>(0.577078016f), c3 = simd::splat_as<F>(0.412198583f);
    // Estrin's scheme: the terms come out of two short chains instead of one long one.
    const F t4 = t2 * t2;
    return e + t * ((c0 + t2 * c1) + t4 * (c2 + t2 * c3));
}

// 2^x per lane for x up to 127; below -126 the result is tiny (2^x rounded towards the smallest normal
// number or 0), never large. NaN lanes give an unspecified value.
template <typename F>
[[gnu::always_inline]] inline F fast_exp2(F x) {
    using I = simd::IntOf<F>;
    const F lowest = simd::splat_as<F>(-127.0f), highest = simd::splat_as<F>(127.0f);
    x = simd::smaller(simd::larger(x, lowest), highest);
    // Adding 1.5 x 2^23 rounds to the nearest integer and leaves it in the low mantissa bits.
    const F shifter = simd::splat_as<F>(12582912.0f);
    const F shifted = x + shifter;
    const F f = x - (shifted - shifter);  // -0.5 .. 0.5
    const I n = reinterpret_cast<I>(shifted) - 0x4b400000;
    // e^(f ln 2), Taylor to the sixth power.
    const F c1 = simd::splat_as<F>(0.693147181f), c2 = simd::splat_as<F>(0.240226507f);
    const F c3 = simd::splat_as<F>(0.0555041087f), c4 = simd::splat_as<F>(0.00961812911f);
    const F c5 = simd::splat_as<F>(0.00133335581f), c6 = simd::splat_as<F>(0.000154035304f);
    const F f2 = f * f, f4 = f2 * f2;
    const F p = ((simd::splat_as<F>(1.0f) + f * c1) + f2 * (c2 + f * c3)) + f4 * ((c4 + f * c5) + f2 * c6);
    // 2^n as a float; n = -127 gives the bits of 0.
    const F scale = reinterpret_cast<F>((n + 127) << 23);
    return p * scale;
}

// 20 x log10(x) and 10^(db / 20) on top of them.
template <typename F>
[[gnu::always_inline]] inline F fast_lin_to_db(F x) {
    return 6.02059991f * fast_log2(x);
}
template <typename F>
[[gnu::always_inline]] inline F fast_db_to_lin(F db) {
    return fast_exp2(db * 0.166096404f);
}

}  // namespace tessel
