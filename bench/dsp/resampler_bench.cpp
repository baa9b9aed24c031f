// Resampler throughput (frames per second per channel) next to libsoxr's high-quality converter, and the
// THD+N of a converted 1 kHz sine for both, reported as counters.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/resampler.h"

namespace tessel {
namespace {

constexpr std::size_t CHUNK = 256;
constexpr std::size_t CHANNELS = 2;

std::vector<float> stereo_sine(std::size_t frames, double rate) {
    std::vector<float> x(frames * CHANNELS);
    for (std::size_t n = 0; n < frames; ++n)
        x[2 * n] = x[2 * n + 1] = float(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * double(n) / rate));
    return x;
}

// Residual power of the left channel against a fitted 1 kHz sine, in dB relative to the sine.
double thd_n_db(const std::vector<float>& y, double rate) {
    const std::size_t frames = y.size() / CHANNELS;
    const std::size_t start = 4096, end = frames > 8192 ? frames - 4096 : frames;
    const double w = 2 * std::numbers::pi * 1000.0 / rate;
    double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
    for (std::size_t n = start; n < end; ++n) {
        const double c = std::cos(w * double(n)), s = std::sin(w * double(n)), v = y[CHANNELS * n];
        cc += c * c, ss += s * s, cs += c * s, yc += v * c, ys += v * s;
    }
    const double det = cc * ss - cs * cs;
    const double a = (yc * ss - ys * cs) / det, b = (ys * cc - yc * cs) / det;
    double res = 0, sig = 0;
    for (std::size_t n = start; n < end; ++n) {
        const double fit = a * std::cos(w * double(n)) + b * std::sin(w * double(n));
        const double e = y[CHANNELS * n] - fit;
        res += e * e, sig += fit * fit;
    }
    return 10 * std::log10(res / sig);
}

void BM_Tessel(benchmark::State& state) {
    const double in_rate = double(state.range(0)), out_rate = double(state.range(1));
    auto r = new_sinc_resampler(std::uint32_t(in_rate), std::uint32_t(out_rate), CHUNK, CHANNELS);
    const auto input = stereo_sine(std::size_t(in_rate), in_rate);
    std::vector<float> out;
    out.reserve(r->max_output_frames * CHANNELS);
    std::vector<float> all;
    for (std::size_t at = 0; at + CHUNK * CHANNELS <= input.size(); at += CHUNK * CHANNELS) {
        resample_chunked(*r, std::span<const float>(input.data() + at, CHUNK * CHANNELS), all);
    }
    state.counters["thd_n_db"] = thd_n_db(all, out_rate);
    std::size_t at = 0;
    for (auto _ : state) {
        out.clear();
        resample_chunked(*r, std::span<const float>(input.data() + at, CHUNK * CHANNELS), out);
        at = (at + CHUNK * CHANNELS) % (input.size() - CHUNK * CHANNELS);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["frames_per_s_per_ch"] = benchmark::Counter(double(state.iterations() * CHUNK),
                                                               benchmark::Counter::kIsRate);
}

void BM_SoxrHQ(benchmark::State& state) {
    const double in_rate = double(state.range(0)), out_rate = double(state.range(1));
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_error_t err = nullptr;
    soxr_t soxr = soxr_create(in_rate, out_rate, CHANNELS, &err, &io, &q, nullptr);
    const auto input = stereo_sine(std::size_t(in_rate), in_rate);
    std::vector<float> out(CHUNK * 2 * CHANNELS);
    std::vector<float> all;
    for (std::size_t at = 0; at + CHUNK * CHANNELS <= input.size(); at += CHUNK * CHANNELS) {
        std::size_t done = 0;
        soxr_process(soxr, input.data() + at, CHUNK, nullptr, out.data(), CHUNK * 2, &done);
        all.insert(all.end(), out.begin(), out.begin() + long(done * CHANNELS));
    }
    state.counters["thd_n_db"] = thd_n_db(all, out_rate);
    std::size_t at = 0;
    for (auto _ : state) {
        std::size_t done = 0;
        soxr_process(soxr, input.data() + at, CHUNK, nullptr, out.data(), CHUNK * 2, &done);
        at = (at + CHUNK * CHANNELS) % (input.size() - CHUNK * CHANNELS);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["frames_per_s_per_ch"] = benchmark::Counter(double(state.iterations() * CHUNK),
                                                               benchmark::Counter::kIsRate);
    soxr_delete(soxr);
}

BENCHMARK(BM_Tessel)->Args({44100, 48000})->Args({48000, 44100});
BENCHMARK(BM_SoxrHQ)->Args({44100, 48000})->Args({48000, 44100});

}  // namespace
}  // namespace tessel
