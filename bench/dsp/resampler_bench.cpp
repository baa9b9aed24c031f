// Resampler throughput (frames per second per channel) next to libsoxr's high- and very-high-quality
// converters, with the THD+N of a converted 1 kHz sine for all, and for ours the passband deviation
// (largest gain error of sines up to 0.9 x the lower Nyquist) and the leak of a 22.1 kHz tone into the
// 44.1 kHz output, reported as counters. --portable_kernels keeps ours off its AVX2 and AVX-512 variants,
// --avx2_kernels off AVX-512 only.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <numbers>
#include <vector>

#include "core/cpu_features.h"
#include "dsp/resampler.h"

namespace tessel {
namespace {

// CHUNK counts frames, so one call takes 256 * 2 = 512 interleaved floats, and offsets into the
// input are scaled by CHANNELS.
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
    // Long takes lose 4096 frames at both ends, so the converter's start-up stays out of the fit.
    // With 8192 frames or fewer only the start is dropped, and more than 4096 are needed or the
    // sums stay zero and the result is not a number.
    const std::size_t start = 4096, end = frames > 8192 ? frames - 4096 : frames;
    const double w = 2 * std::numbers::pi * 1000.0 / rate;
    // Sums for a least-squares fit of a * cos + b * sin. Fitting both phases absorbs the
    // converter's delay and gain, so the output needs no alignment with the input and neither
    // counts as distortion.
    double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
    for (std::size_t n = start; n < end; ++n) {
        const double c = std::cos(w * double(n)), s = std::sin(w * double(n)), v = y[CHANNELS * n];
        cc += c * c, ss += s * s, cs += c * s, yc += v * c, ys += v * s;
    }
    // The two normal equations solved by Cramer's rule.
    const double det = cc * ss - cs * cs;
    const double a = (yc * ss - ys * cs) / det, b = (ys * cc - yc * cs) / det;
    double res = 0, sig = 0;
    for (std::size_t n = start; n < end; ++n) {
        const double fit = a * std::cos(w * double(n)) + b * std::sin(w * double(n));
        const double e = y[CHANNELS * n] - fit;
        res += e * e, sig += fit * fit;
    }
    // Both sums are powers, hence 10 and not 20: a residual a millionth of the sine's amplitude
    // gives -120 dB. No constant term is fitted, so a DC offset counts as residual.
    return 10 * std::log10(res / sig);
}

std::vector<float> stereo_tone(std::size_t frames, double rate, double hz) {
    std::vector<float> x(frames * CHANNELS);
    for (std::size_t n = 0; n < frames; ++n)
        x[2 * n] = x[2 * n + 1] = float(0.5 * std::sin(2 * std::numbers::pi * hz * double(n) / rate));
    return x;
}

// Root-mean-square level of the left channel after the start-up, relative to the 0.5 amplitude input, in dB.
double level_db(const std::vector<float>& y) {
    const std::size_t frames = y.size() / CHANNELS;
    double sum = 0;
    std::size_t count = 0;
    // Skips 4096 frames at the end as well as at the start. The bound is written as a sum because
    // frames - 4096 would wrap round for a short take. More than 8192 frames are needed for count
    // to be above zero.
    for (std::size_t n = 4096; n + 4096 < frames; ++n, ++count) sum += double(y[CHANNELS * n]) * y[CHANNELS * n];
    // 0.125 is the mean square of a sine of amplitude 0.5 (0.5 * 0.5 / 2), so unity gain reads 0
    // dB. Changing the amplitude in stereo_tone means changing this too.
    return 10 * std::log10(sum / double(count) / 0.125);
}

std::vector<float> convert_all(double in_rate, double out_rate, const std::vector<float>& input) {
    // A new resampler for each call, so no filter history passes from one test tone to the next.
    auto r = new_sinc_resampler(std::uint32_t(in_rate), std::uint32_t(out_rate), CHUNK, CHANNELS);
    std::vector<float> all;
    // Whole chunks only, and nothing is flushed at the end: one second at 48 kHz is 187 chunks,
    // and the last 128 frames are left out.
    for (std::size_t at = 0; at + CHUNK * CHANNELS <= input.size(); at += CHUNK * CHANNELS)
        (void)resample_chunked(*r, std::span<const float>(input.data() + at, CHUNK * CHANNELS), all);
    return all;
}

void BM_Tessel(benchmark::State& state) {
    const double in_rate = double(state.range(0)), out_rate = double(state.range(1));
    auto r = new_sinc_resampler(std::uint32_t(in_rate), std::uint32_t(out_rate), CHUNK, CHANNELS);
    const auto input = stereo_sine(std::size_t(in_rate), in_rate);
    std::vector<float> out;
    // Room for the largest output of one chunk, so that the timed loop does not pay for the vector
    // growing.
    out.reserve(r->max_output_frames * CHANNELS);
    std::vector<float> all;
    for (std::size_t at = 0; at + CHUNK * CHANNELS <= input.size(); at += CHUNK * CHANNELS) {
        (void)resample_chunked(*r, std::span<const float>(input.data() + at, CHUNK * CHANNELS), all);
    }
    state.counters["thd_n_db"] = thd_n_db(all, out_rate);
    const double nyquist = std::min(in_rate, out_rate) / 2;
    double passband = 0;
    // With 44.1 and 48 kHz the lower Nyquist is 22050 Hz and the limit 19845 Hz, which makes 20
    // tones from 100 to 19043 Hz. The absolute value lets a boost count as much as a dip.
    for (double hz = 100; hz <= 0.9 * nyquist; hz += 997)
        passband = std::max(passband, std::fabs(level_db(convert_all(in_rate, out_rate, stereo_tone(std::size_t(in_rate), in_rate, hz)))));
    state.counters["passband_db"] = passband;
    // The tone must lie below the input's Nyquist, which needs a rate above 2 * 22100 = 44200. At
    // a 44.1 kHz output it is 50 Hz above Nyquist, so what gets through folds down to 22000 Hz. Of
    // the registered pairs only 48000 to 44100 qualifies.
    if (in_rate > out_rate && in_rate > 44200)
        state.counters["leak_22100_db"] = level_db(convert_all(in_rate, out_rate, stereo_tone(std::size_t(in_rate), in_rate, 22100)));
    std::size_t at = 0;
    for (auto _ : state) {
        out.clear();
        (void)resample_chunked(*r, std::span<const float>(input.data() + at, CHUNK * CHANNELS), out);
        // The modulus keeps at + 512 within the input, and as both numbers are even a chunk still
        // begins on a left sample. At 48 kHz the offset goes from 95232 to 95744 % 95488 = 256.
        // The jump in phase does no harm, since the quality counters were taken before the loop.
        at = (at + CHUNK * CHANNELS) % (input.size() - CHUNK * CHANNELS);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts input frames, not output frames, so both directions and the soxr rows compare on the
    // same basis.
    state.counters["frames_per_s_per_ch"] = benchmark::Counter(double(state.iterations() * CHUNK),
                                                               benchmark::Counter::kIsRate);
}

void BM_Soxr(benchmark::State& state, unsigned long quality) {
    const double in_rate = double(state.range(0)), out_rate = double(state.range(1));
    soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
    // Interleaved 32-bit float in and out, the layout stereo_sine produces.
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_error_t err = nullptr;
    soxr_t soxr = soxr_create(in_rate, out_rate, CHANNELS, &err, &io, &q, nullptr);
    const auto input = stereo_sine(std::size_t(in_rate), in_rate);
    // Twice the chunk in frames, where the steady output at 44100 to 48000 is about 279 frames for
    // 256.
    std::vector<float> out(CHUNK * 2 * CHANNELS);
    std::vector<float> all;
    for (std::size_t at = 0; at + CHUNK * CHANNELS <= input.size(); at += CHUNK * CHANNELS) {
        std::size_t done = 0;
        soxr_process(soxr, input.data() + at, CHUNK, nullptr, out.data(), CHUNK * 2, &done);
        // The number of frames returned varies from call to call while the filter fills, so only
        // the part reported in done is kept; done is in frames, hence the factor.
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
// The registration macro wants a function that takes only the state, so each wrapper fixes one
// quality recipe.
void BM_SoxrHQ(benchmark::State& state) { BM_Soxr(state, SOXR_HQ); }
void BM_SoxrVHQ(benchmark::State& state) { BM_Soxr(state, SOXR_VHQ); }
BENCHMARK(BM_SoxrHQ)->Args({44100, 48000})->Args({48000, 44100});
BENCHMARK(BM_SoxrVHQ)->Args({44100, 48000})->Args({48000, 44100});

}  // namespace
}  // namespace tessel

int main(int argc, char** argv) {
    // The bench's own flags are taken out before the library parses the rest, which would
    // otherwise reject them as unrecognised. Slot 0 keeps the program name, and kept never passes
    // i, so compacting in place overwrites no unread argument.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--portable_kernels") {
            tessel::allow_avx2(false);
            continue;
        }
        if (std::string(argv[i]) == "--avx2_kernels") {
            tessel::allow_avx512(false);
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
