// The unit conversions shared by effect construction, live parameter updates and the kernels:
// decibels to linear factors, range limits, and one-pole smoothing coefficients.
#pragma once

#include <cmath>
#include <cstdint>

namespace tessel {

// At or below -60 dB a gain is 0; above it 10^(dB/20).
inline float db_to_lin(float db) { return db <= -60.0f ? 0.0f : std::pow(10.0f, db / 20.0f); }

// As db_to_lin but never below 1e-6 (ceilings must stay positive).
inline float db_to_lin_floor(float db) {
    if (db <= -60.0f) return 1e-6f;
    float x = std::pow(10.0f, db / 20.0f);
    return x > 1e-6f ? x : 1e-6f;
}

// "At least a": the value if greater than a, else a (a NaN therefore becomes a).
inline float at_least(float x, float a) { return x > a ? x : a; }
// "At most b": the value if less than b, else b.
inline float at_most(float x, float b) { return x < b ? x : b; }
inline float clamp_to(float x, float a, float b) { return at_most(at_least(x, a), b); }

// Per-frame one-pole coefficient for a time constant in milliseconds: a value moves by k x (target - value).
inline float one_pole_coeff(float ms, std::uint32_t sample_rate) {
    return 1.0f - std::exp(-1.0f / (ms * 0.001f * static_cast<float>(sample_rate)));
}

// Linear magnitude to dB for meter read-outs, floored at -120.
inline float lin_to_db_floored(double x) {
    if (!(x > 1e-6)) return -120.0f;
    double db = 20.0 * std::log10(x);
    return db < -120.0 ? -120.0f : static_cast<float>(db);
}

}  // namespace tessel
