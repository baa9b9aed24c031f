// Logarithm and power of two to within a few parts in 10^7, for the per-sample level maths of the
// compressor and de-esser (the library calls cost several times as much). Branch-light and inlinable.
#pragma once

#include <bit>
#include <cstdint>

namespace tessel {

// log2 of a positive, finite x.
inline float fast_log2(float x) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    int exponent = static_cast<int>((bits >> 23) & 0xff) - 127;
    // Mantissa in [sqrt(1/2), sqrt(2)) so that the series below converges fast.
    bits = (bits & 0x007fffffu) | 0x3f800000u;
    float m = std::bit_cast<float>(bits);
    if (m > 1.41421356f) {
        m *= 0.5f;
        ++exponent;
    }
    const float t = (m - 1.0f) / (m + 1.0f);
    const float t2 = t * t;
    // 2 / ln 2 x atanh(t) = log2(m)
    const float series = t * (2.88539008f + t2 * (0.961796694f + t2 * (0.577078016f + t2 * 0.412198583f)));
    return static_cast<float>(exponent) + series;
}

// 2^x; 0 below -126, +infinity above 128.
inline float fast_exp2(float x) {
    if (!(x > -126.0f)) return x != x ? x : 0.0f;
    if (x >= 128.0f) return std::bit_cast<float>(0x7f800000u);
    const float rounded = static_cast<float>(static_cast<int>(x + (x >= 0 ? 0.5f : -0.5f)));
    const float f = x - rounded;  // -0.5 .. 0.5
    // e^(f ln 2), Taylor to the sixth power.
    const float p =
        1.0f + f * (0.693147181f + f * (0.240226507f + f * (0.0555041087f + f * (0.00961812911f + f * (0.00133335581f + f * 0.000154035304f)))));
    const std::uint32_t scale = static_cast<std::uint32_t>(static_cast<int>(rounded) + 127) << 23;
    return p * std::bit_cast<float>(scale);
}

// 20 x log10(x) and 10^(db / 20) on top of them.
inline float fast_lin_to_db(float x) { return 6.02059991f * fast_log2(x); }
inline float fast_db_to_lin(float db) { return fast_exp2(db * 0.166096404f); }

}  // namespace tessel
