// Measurements of recorded test tones: frequency by zero crossings, power at one frequency, RMS.
// Used by tests that send tones through real or virtual devices.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace tessel::test {

// One channel out of interleaved samples.
inline std::vector<float> channel_of(const std::vector<float>& interleaved, std::size_t channels, std::size_t index) {
    std::vector<float> out;
    for (std::size_t i = index; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
    return out;
}

inline double rms(const std::vector<float>& samples) {
    if (samples.empty()) return 0.0;
    double sum = 0.0;
    for (float s : samples) sum += double(s) * s;
    return std::sqrt(sum / double(samples.size()));
}

// Frequency from the rising zero crossings between the first and the last one.
inline double estimate_frequency(const std::vector<float>& samples, double rate) {
    long first = -1, last = -1, crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
            if (first < 0) first = long(i);
            last = long(i);
            ++crossings;
        }
    }
    if (crossings < 2) return 0.0;
    return double(crossings - 1) * rate / double(last - first);
}

// Frequency from the median of the periods between rising zero crossings (each placed between its two samples), so
// that one short jump in phase, such as a few samples dropped to shorten a backlog, moves a single period and not
// the reading. 0 with fewer than three crossings.
inline double median_period_frequency(const std::vector<float>& samples, double rate) {
    std::vector<double> periods;
    double previous = -1.0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (!(samples[i - 1] < 0.0f && samples[i] >= 0.0f)) continue;
        const double at = double(i - 1) + double(-samples[i - 1]) / double(samples[i] - samples[i - 1]);
        if (previous >= 0.0) periods.push_back(at - previous);
        previous = at;
    }
    if (periods.size() < 2) return 0.0;
    const auto middle = periods.begin() + long(periods.size() / 2);
    std::nth_element(periods.begin(), middle, periods.end());
    return rate / *middle;
}

// The peak of a sine with the samples' RMS: the level of a tone whatever its phase does within the window, lowered
// by any silence in it.
inline double sine_level(const std::vector<float>& samples) { return rms(samples) * std::sqrt(2.0); }

// Amplitude of the component at `hz` (Goertzel), as a fraction of full scale.
inline double tone_amplitude(const std::vector<float>& samples, double rate, double hz) {
    if (samples.empty()) return 0.0;
    const double w = 2.0 * M_PI * hz / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (float x : samples) {
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / double(samples.size());
}

}  // namespace tessel::test
