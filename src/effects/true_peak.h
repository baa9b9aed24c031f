// True-peak detection for the loudness meter: a polyphase oversampler (4x below 96 kHz, 2x below
// 192 kHz, none above) whose largest absolute output per channel is the true peak. Used by R128Meter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessel {

class TruePeakOversampler {
public:
    static constexpr std::size_t MAX_CHANNELS = 2;
    // Frames deinterleaved per pass; longer calls run in several passes.
    static constexpr std::size_t CHUNK_FRAMES = 1024;

    TruePeakOversampler() = default;
    TruePeakOversampler(unsigned channels, std::uint32_t sample_rate);

    // 4, 2, or 1 when the rate is high enough that the samples themselves count.
    unsigned factor() const { return factor_; }

    // real-time: runs `frames` interleaved frames of channels() samples through the interpolation
    // phases between the samples and raises peaks[c] to the largest absolute value of channel c among
    // them. The phase on the samples themselves is left out: it is the input delayed, so the caller's
    // sample peak covers it. AVX2 and portable variants give the same values.
    void process(const float* interleaved, std::size_t frames, float* peaks);

private:
    unsigned channels_ = 0;
    unsigned factor_ = 1;
    std::size_t taps_ = 0;  // per interpolation phase; tap t applies to the sample t frames back
    // coeffs_[(p - 1) x taps_ + t] is tap t of phase p (p = 1 .. factor - 1).
    std::vector<float> coeffs_;
    // Per channel: taps_ - 1 frames of the previous calls, then one pass of new frames.
    std::array<std::vector<float>, MAX_CHANNELS> planar_;
};

}  // namespace tessel
