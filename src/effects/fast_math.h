// Logarithm and power of two, several lanes at a time and without branches or selects, for the
// per-sample level maths of the compressor and de-esser (the library calls cost several times as much).
// Error bounds, checked in tests/effects/fast_kernels_test.cpp: log2 within 1.5e-7 x max(1, |log2 x|)
// (0.9 micro-dB per dB of level), exp2 within 3e-7 relative. F is a float vector type of simd.h.
#pragma once

#include "dsp/simd.h"

namespace tessel {

// The float constants of fast_log2 and fast_exp2 in lanes of F, which a kernel makes once before its loop
// (see simd::loop_constant).
template <typename F>
struct FastMathConstants {
    F one = kept(1.0f);
    // 2 / ln 2 x atanh(t) = log2(m)
    F log_c0 = kept(2.88539008f), log_c1 = kept(0.961796694f), log_c2 = kept(0.577078016f), log_c3 = kept(0.412198583f);
    F lowest = kept(-127.0f), highest = kept(127.0f);
    // Adding 1.5 x 2^23 rounds to the nearest integer and leaves it in the low mantissa bits.
    F shifter = kept(12582912.0f);
    // e^(f ln 2), Taylor to the sixth power.
    F exp_c1 = kept(0.693147181f), exp_c2 = kept(0.240226507f), exp_c3 = kept(0.0555041087f);
    F exp_c4 = kept(0.00961812911f), exp_c5 = kept(0.00133335581f), exp_c6 = kept(0.000154035304f);
    F to_db = kept(6.02059991f), from_db = kept(0.166096404f);

private:
    [[gnu::always_inline]] static F kept(float x) { return simd::loop_constant<F>(x); }
};

// log2 of positive, finite, normal lanes (anything else gives an unspecified value).
template <typename F>
[[gnu::always_inline]] inline F fast_log2(F x, const FastMathConstants<F>& k = {}) {
    using I = simd::IntOf<F>;
    // Split x = 2^e x m with m in [sqrt(1/2), sqrt(2)), so that the series below converges fast:
    // offsetting the bits by those of sqrt(1/2) moves the exponent boundary there.
    constexpr std::int32_t sqrt_half = 0x3f3504f3;
    const I i = reinterpret_cast<I>(x) - sqrt_half;
    const F e = __builtin_convertvector(i >> 23, F);
    const F m = reinterpret_cast<F>((i & 0x007fffff) + sqrt_half);
    const F t = (m - k.one) / (m + k.one);
    const F t2 = t * t;
    // Estrin's scheme: the terms come out of two short chains instead of one long one.
    const F t4 = t2 * t2;
    return e + t * ((k.log_c0 + t2 * k.log_c1) + t4 * (k.log_c2 + t2 * k.log_c3));
}

// 2^x per lane for x up to 127; below -126 the result is tiny (2^x rounded towards the smallest normal
// number or 0), never large. NaN lanes give an unspecified value.
template <typename F>
[[gnu::always_inline]] inline F fast_exp2(F x, const FastMathConstants<F>& k = {}) {
    using I = simd::IntOf<F>;
    x = simd::smaller(simd::larger(x, k.lowest), k.highest);
    const F shifted = x + k.shifter;
    const F f = x - (shifted - k.shifter);  // -0.5 .. 0.5
    const I n = reinterpret_cast<I>(shifted) - 0x4b400000;
    const F f2 = f * f, f4 = f2 * f2;
    const F p = ((k.one + f * k.exp_c1) + f2 * (k.exp_c2 + f * k.exp_c3)) +
                f4 * ((k.exp_c4 + f * k.exp_c5) + f2 * k.exp_c6);
    // 2^n as a float; n = -127 gives the bits of 0.
    const F scale = reinterpret_cast<F>((n + 127) << 23);
    return p * scale;
}

// 20 x log10(x) and 10^(db / 20) on top of them.
template <typename F>
[[gnu::always_inline]] inline F fast_lin_to_db(F x, const FastMathConstants<F>& k = {}) {
    return k.to_db * fast_log2(x, k);
}
template <typename F>
[[gnu::always_inline]] inline F fast_db_to_lin(F db, const FastMathConstants<F>& k = {}) {
    return fast_exp2(db * k.from_db, k);
}

}  // namespace tessel
