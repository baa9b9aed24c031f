// The true-peak oversampler: a 49-tap Hann-windowed sinc split into one sub-filter per phase, each run
// over a block eight (AVX2) or four (portable) output frames at a time. Called by R128Meter::add_frames.
//
// The filter is the one broadcast meters commonly use for true peak (and libebur128, our reference): 49
// taps, cut-off at the original Nyquist frequency. Its phase 0 has a single tap of 1 (the input delayed),
// so only the other phases are computed. Every lane accumulates its taps in the same order, without fused
// multiply-adds, so the wide and the portable variant give the same peaks.
#include "effects/true_peak.h"

// Eight-lane values never cross a call boundary here (the AVX2 kernel inlines everything it uses), so the
// calling convention's note on AVX vectors does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "core/cpu_features.h"
#include "dsp/simd.h"

namespace tessel {
namespace {

constexpr std::size_t FILTER_TAPS = 49;

template <typename F>
[[gnu::always_inline]] inline F magnitude(F x) {
    using I = simd::IntOf<F>;
    return reinterpret_cast<F>(reinterpret_cast<I>(x) & 0x7fffffff);
}

template <typename F>
[[gnu::always_inline]] inline F broadcast(float x) {
    F v;
    for (std::size_t lane = 0; lane < sizeof(F) / sizeof(float); ++lane) v[lane] = x;
    return v;
}

// real-time: the largest |output| of `Phases` (1 or 3) interpolation phases of `Taps` taps over frames
// x[0 .. n), where x[-Taps + 1 .. -1] hold the frames before them. One load of the input serves every phase.
template <typename F, std::size_t Phases, std::size_t Taps>
[[gnu::always_inline]] inline float phase_peak(const float* coeffs, const float* x, std::size_t n) {
    static_assert(Phases == 1 || Phases == 3);
    constexpr std::size_t lanes = sizeof(F) / sizeof(float);
    const float* c0 = coeffs;
    const float* c1 = coeffs + (Phases == 3 ? Taps : 0);
    const float* c2 = coeffs + (Phases == 3 ? 2 * Taps : 0);
    F peak{};
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const F x0 = simd::load<F>(x + i);
        F acc0 = broadcast<F>(c0[0]) * x0, acc1{}, acc2{};
        if constexpr (Phases == 3) {
            acc1 = broadcast<F>(c1[0]) * x0;
            acc2 = broadcast<F>(c2[0]) * x0;
        }
#pragma GCC unroll 24
        for (std::size_t t = 1; t < Taps; ++t) {
            const F xt = simd::load<F>(x + i - t);
            acc0 = acc0 + broadcast<F>(c0[t]) * xt;
            if constexpr (Phases == 3) {
                acc1 = acc1 + broadcast<F>(c1[t]) * xt;
                acc2 = acc2 + broadcast<F>(c2[t]) * xt;
            }
        }
        peak = simd::larger(magnitude(acc0), peak);
        if constexpr (Phases == 3) {
            peak = simd::larger(magnitude(acc1), peak);
            peak = simd::larger(magnitude(acc2), peak);
        }
    }
    float best = 0.0f;
    for (std::size_t lane = 0; lane < lanes; ++lane) best = peak[lane] > best ? peak[lane] : best;
    for (; i < n; ++i) {
        for (std::size_t p = 0; p < Phases; ++p) {
            const float* c = coeffs + p * Taps;
            float acc = c[0] * x[i];
            // x + i - t, not x[i - t]: for the first frames i - t wraps around as an unsigned index, and the
            // pointer it forms overflows before it comes back to the frames before x.
            for (std::size_t t = 1; t < Taps; ++t) acc = acc + c[t] * *(x + i - t);
            const float a = std::fabs(acc);
            best = a > best ? a : best;
        }
    }
    return best;
}

template <typename F>
[[gnu::always_inline]] inline float run_phases(unsigned factor, const float* coeffs, const float* x, std::size_t n) {
    if (factor == 4) return phase_peak<F, 3, FILTER_TAPS / 4>(coeffs, x, n);
    return phase_peak<F, 1, FILTER_TAPS / 2>(coeffs, x, n);
}

// real-time
float peak_portable(unsigned factor, const float* coeffs, const float* x, std::size_t n) {
    return run_phases<simd::Float4>(factor, coeffs, x, n);
}

#if defined(__x86_64__) || defined(__i386__)
// real-time
__attribute__((target("avx2"))) float peak_avx2(unsigned factor, const float* coeffs, const float* x, std::size_t n) {
    return run_phases<simd::Float8>(factor, coeffs, x, n);
}
#endif

}  // namespace

TruePeakOversampler::TruePeakOversampler(unsigned channels, std::uint32_t sample_rate)
    : channels_(std::min<unsigned>(channels, MAX_CHANNELS)) {
    factor_ = sample_rate < 96000 ? 4 : sample_rate < 192000 ? 2 : 1;
    if (factor_ == 1) return;
    taps_ = FILTER_TAPS / factor_;  // phases 1 .. factor - 1 each get every factor-th tap of the filter
    coeffs_.assign((factor_ - 1) * taps_, 0.0f);
    for (std::size_t j = 0; j < FILTER_TAPS; ++j) {
        const std::size_t phase = j % factor_;
        if (phase == 0) continue;
        const double m = double(j) - double(FILTER_TAPS - 1) / 2.0;
        const double arg = m * std::numbers::pi / double(factor_);
        const double sinc = std::fabs(m) > 1e-6 ? std::sin(arg) / arg : 1.0;
        const double window = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * double(j) / double(FILTER_TAPS - 1)));
        coeffs_[(phase - 1) * taps_ + j / factor_] = static_cast<float>(sinc * window);
    }
    for (unsigned c = 0; c < channels_; ++c) planar_[c].assign(taps_ - 1 + CHUNK_FRAMES, 0.0f);
}

// real-time: deinterleaves into the fixed planar buffers; no allocation.
void TruePeakOversampler::process(const float* interleaved, std::size_t frames, float* peaks) {
    if (factor_ == 1 || channels_ == 0) return;
    const std::size_t history = taps_ - 1;
#if defined(__x86_64__) || defined(__i386__)
    const bool wide = cpu_has_avx2();
#endif
    while (frames > 0) {
        const std::size_t n = std::min(frames, CHUNK_FRAMES);
        if (channels_ == 2) {
            float* l = planar_[0].data() + history;
            float* r = planar_[1].data() + history;
            for (std::size_t i = 0; i < n; ++i) {
                l[i] = interleaved[2 * i];
                r[i] = interleaved[2 * i + 1];
            }
        } else {
            std::memcpy(planar_[0].data() + history, interleaved, n * sizeof(float));
        }
        for (unsigned c = 0; c < channels_; ++c) {
            float* buffer = planar_[c].data();
            float* x = buffer + history;
#if defined(__x86_64__) || defined(__i386__)
            const float peak = wide ? peak_avx2(factor_, coeffs_.data(), x, n) : peak_portable(factor_, coeffs_.data(), x, n);
#else
            const float peak = peak_portable(factor_, coeffs_.data(), x, n);
#endif
            if (peak > peaks[c]) peaks[c] = peak;
            std::memmove(buffer, buffer + n, history * sizeof(float));
        }
        interleaved += n * channels_;
        frames -= n;
    }
}

}  // namespace tessel
