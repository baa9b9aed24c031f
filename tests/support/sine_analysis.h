// Signal checks for audio tests and benchmarks: a least-squares sine fit and THD+N of the residual.
// Used by resampler and engine tests to prove frequency and purity of converted sines.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>

namespace tessel::test {

struct SineFit {
    double amplitude = 0.0;
    double thd_n_db = 0.0;  // residual power over the fitted sine's power, in dB
};

// Fits a sine of the given frequency (plus DC) to `x` sampled at `rate` and measures what is left over.
inline SineFit fit_sine(std::span<const float> x, double frequency, double rate) {
    // Normal equations for [cos, sin, 1].
    double a[3][3] = {}, b[3] = {};
    const double w = 2 * std::numbers::pi * frequency / rate;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double v[3] = {std::cos(w * double(n)), std::sin(w * double(n)), 1.0};
        for (int i = 0; i < 3; ++i) {
            b[i] += v[i] * x[n];
            for (int j = 0; j < 3; ++j) a[i][j] += v[i] * v[j];
        }
    }
    // Gaussian elimination (3x3).
    for (int i = 0; i < 3; ++i)
        for (int k = i + 1; k < 3; ++k) {
            const double f = a[k][i] / a[i][i];
            for (int j = i; j < 3; ++j) a[k][j] -= f * a[i][j];
            b[k] -= f * b[i];
        }
    double c[3];
    for (int i = 2; i >= 0; --i) {
        double s = b[i];
        for (int j = i + 1; j < 3; ++j) s -= a[i][j] * c[j];
        c[i] = s / a[i][i];
    }
    double residual = 0.0, signal = 0.0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double fit = c[0] * std::cos(w * double(n)) + c[1] * std::sin(w * double(n));
        const double e = x[n] - fit - c[2];
        residual += e * e;
        signal += fit * fit;
    }
    SineFit out;
    out.amplitude = std::sqrt(c[0] * c[0] + c[1] * c[1]);
    out.thd_n_db = 10.0 * std::log10(std::max(residual, 1e-300) / std::max(signal, 1e-300));
    return out;
}

// Frequency estimate from zero crossings of the rising edges, for long sines.
inline double zero_crossing_frequency(std::span<const float> x, double rate) {
    double first = -1.0, last = -1.0;
    std::size_t count = 0;
    for (std::size_t n = 1; n < x.size(); ++n) {
        if (x[n - 1] < 0.0f && x[n] >= 0.0f) {
            const double t = double(n - 1) + double(-x[n - 1]) / double(x[n] - x[n - 1]);
            if (first < 0.0) {
                first = t;
            } else {
                ++count;
            }
            last = t;
        }
    }
    if (count == 0) return 0.0;
    return double(count) * rate / (last - first);
}

}  // namespace tessel::test
