// RBJ-style Butterworth coefficient design for the equaliser and de-esser.
// Called at construction and when the de-esser's frequency moves.
#include "effects/biquad.h"

#include <cmath>

namespace tessel {
namespace {

// Terms shared by the three designs. `a0` is the divisor that scales each section so its leading
// feedback coefficient is 1, which is why BiquadCoeffs has no field for it.
struct Prewarp {
    float cosw, alpha, a0;
};

// The frequency is held to at least 1 Hz, then to 0.45 of the rate: at 48000 Hz, a request for
// 30000 becomes 21600. A NaN fails the first comparison and becomes 1.
Prewarp prewarp(float frequency, std::uint32_t sample_rate) {
    const float sr = static_cast<float>(sample_rate);
    float f = frequency > 1.0f ? frequency : 1.0f;
    if (f > 0.45f * sr) f = 0.45f * sr;
    const float w = f / sr * 6.2831855f;
    const float cosw = std::cos(w);
    const float alpha = std::sin(w) / 1.4142135f;
    return {cosw, alpha, 1.0f + alpha};
}

}  // namespace

BiquadCoeffs design_lowpass(float frequency, std::uint32_t sample_rate) {
    const Prewarp p = prewarp(frequency, sample_rate);
    BiquadCoeffs c;
    c.b0 = (1.0f - p.cosw) / 2.0f / p.a0;
    c.b1 = (1.0f - p.cosw) / p.a0;
    c.b2 = c.b0;
    c.a1 = -2.0f * p.cosw / p.a0;
    c.a2 = (1.0f - p.alpha) / p.a0;
    return c;
}

BiquadCoeffs design_highpass(float frequency, std::uint32_t sample_rate) {
    const Prewarp p = prewarp(frequency, sample_rate);
    BiquadCoeffs c;
    c.b0 = (1.0f + p.cosw) / 2.0f / p.a0;
    c.b1 = -(1.0f + p.cosw) / p.a0;
    c.b2 = c.b0;
    c.a1 = -2.0f * p.cosw / p.a0;
    c.a2 = (1.0f - p.alpha) / p.a0;
    return c;
}

BiquadCoeffs design_allpass(float frequency, std::uint32_t sample_rate) {
    const Prewarp p = prewarp(frequency, sample_rate);
    BiquadCoeffs c;
    c.b0 = (1.0f - p.alpha) / p.a0;
    c.b1 = -2.0f * p.cosw / p.a0;
    c.b2 = 1.0f;  // (1 + alpha) / a0
    // Feedback mirrors feedforward (a1 = b1, a2 = b0, b2 = 1), which keeps the magnitude at 1 for
    // every frequency and changes phase only.
    c.a1 = c.b1;
    c.a2 = c.b0;
    return c;
}

}  // namespace tessel
