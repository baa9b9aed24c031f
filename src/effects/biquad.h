// Second-order filter stages (transposed direct form II) and their Butterworth low- and high-pass design.
// Used by the graphic equaliser's crossovers and the de-esser's band split.
#pragma once

#include <cstdint>

namespace tessel {

struct BiquadCoeffs {
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

struct BiquadState {
    float s1 = 0, s2 = 0;

    // real-time
    float process(const BiquadCoeffs& c, float x) {
        const float y = c.b0 * x + s1;
        s1 = c.b1 * x - c.a1 * y + s2;
        s2 = c.b2 * x - c.a2 * y;
        return y;
    }
};

// Butterworth (Q = 1/sqrt 2) sections designed in 32-bit arithmetic. A frequency at or above the Nyquist
// limit would give an unstable stage, so the design frequency is kept below 0.45 x the sample rate.
BiquadCoeffs design_lowpass(float frequency, std::uint32_t sample_rate);
BiquadCoeffs design_highpass(float frequency, std::uint32_t sample_rate);
// The second-order all-pass whose response equals a low-pass and a high-pass section of the same frequency
// summed (the phase a Linkwitz-Riley split leaves on its recombined output).
BiquadCoeffs design_allpass(float frequency, std::uint32_t sample_rate);

}  // namespace tessel
