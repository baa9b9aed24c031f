// Test signals and measurements for the effect tests: stereo sines, block-wise runs and Goertzel levels.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <numbers>
#include <vector>

#include "effects/block.h"

namespace tessel::test {

// Interleaved stereo sine with the same sample on both channels.
inline std::vector<float> stereo_sine(double frequency, double amplitude, std::size_t frames, double rate = 48000) {
    std::vector<float> out(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const float x = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
        out[2 * i] = out[2 * i + 1] = x;
    }
    return out;
}

// Runs `process` over whole 1024-frame stereo blocks of `signal` in place (a partial last block is left out).
inline void run_blocks(std::vector<float>& signal, const std::function<void(float*)>& process) {
    for (std::size_t at = 0; at + STEREO_BLOCK_SAMPLES <= signal.size(); at += STEREO_BLOCK_SAMPLES) {
        process(signal.data() + at);
    }
}

// Amplitude of `frequency` in one channel of an interleaved stereo signal, frames [from, from + count).
inline double goertzel_amplitude(const std::vector<float>& stereo, std::size_t channel, double frequency,
                                 std::size_t from, std::size_t count, double rate = 48000) {
    const double w = 2 * std::numbers::pi * frequency / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double s0 = stereo[2 * (from + i) + channel] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / double(count);
}

inline double to_db(double x) { return 20 * std::log10(x); }

// Largest absolute sample of one channel in frames [from, from + count).
inline float channel_peak(const std::vector<float>& stereo, std::size_t channel, std::size_t from, std::size_t count) {
    float peak = 0;
    for (std::size_t i = from; i < from + count; ++i) peak = std::max(peak, std::fabs(stereo[2 * i + channel]));
    return peak;
}

}  // namespace tessel::test
