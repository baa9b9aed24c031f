// The converter's output counts, purity and stop band, with libsoxr's high-quality converter as the reference.
#include "dsp/sinc_converter.h"
#include "core/cpu_features.h"
#include "support/sine_analysis.h"

#include <gtest/gtest.h>
#include <soxr.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

namespace tessel {
namespace {

std::vector<float> sine(std::size_t frames, double freq, double rate, double amp = 0.5) {
    std::vector<float> x(frames);
    for (std::size_t n = 0; n < frames; ++n) x[n] = float(amp * std::sin(2 * std::numbers::pi * freq * double(n) / rate));
    return x;
}

// Runs a mono signal through a fixed-input converter chunk by chunk; returns the output and the per-call counts.
std::vector<float> convert(SincConverter& c, const std::vector<float>& in, std::size_t chunk,
                           std::vector<std::size_t>* counts = nullptr) {
    std::vector<float> out, block(c.output_frames_max());
    for (std::size_t at = 0; at + chunk <= in.size(); at += chunk) {
        const float* ip = in.data() + at;
        float* op = block.data();
        const std::size_t n = c.process(&ip, &op);
        if (counts) counts->push_back(n);
        out.insert(out.end(), block.begin(), block.begin() + long(n));
    }
    return out;
}

SincConverter make(double in_rate, double out_rate, std::size_t frames, std::size_t channels,
                   SincConverter::Mode mode = SincConverter::Mode::FixedInput) {
    std::string error;
    auto c = SincConverter::create(out_rate / in_rate, SINC_MAX_RELATIVE_RATIO, frames, channels, mode, error);
    EXPECT_TRUE(c.has_value()) << error;
    return std::move(*c);
}

TEST(SincConverter, UpsamplingCountsPerChunk) {
    auto c = make(44100, 48000, 256, 1);
    EXPECT_EQ(c.output_frames_max(), 302u);
    std::vector<std::size_t> counts;
    convert(c, std::vector<float>(256 * 1000, 0.0f), 256, &counts);
    std::size_t total = 0;
    for (auto n : counts) {
        EXPECT_TRUE(n == 278 || n == 279) << n;
        total += n;
    }
    EXPECT_NEAR(double(total) / 1000.0, 256.0 * 48000.0 / 44100.0, 0.01);
}

TEST(SincConverter, RefusesBadParameters) {
    std::string error;
    EXPECT_FALSE(SincConverter::create(0.0, 1.05, 256, 1, SincConverter::Mode::FixedInput, error));
    EXPECT_FALSE(SincConverter::create(1.0, 0.99, 256, 1, SincConverter::Mode::FixedInput, error));
    EXPECT_FALSE(SincConverter::create(1.0, 1.05, 256, 0, SincConverter::Mode::FixedInput, error));
    EXPECT_TRUE(SincConverter::create(1.0, 1.05, 256, 1, SincConverter::Mode::FixedInput, error));
}

struct PurityCase {
    double in_rate, out_rate;
};

TEST(SincConverter, SineKeepsFrequencyAndPurityLikeSoxr) {
    for (auto pc : {PurityCase{44100, 48000}, PurityCase{48000, 44100}, PurityCase{48000, 48000}}) {
        auto in = sine(pc.in_rate * 2, 1000.0, pc.in_rate);
        auto c = make(pc.in_rate, pc.out_rate, 256, 1);
        auto out = convert(c, in, 256);
        // Skip the filter's start-up and the tail.
        std::span<const float> body(out.data() + 2048, out.size() - 4096);
        auto fit = test::fit_sine(body, 1000.0, pc.out_rate);
        EXPECT_NEAR(fit.amplitude, 0.5, 0.001);
        EXPECT_LT(fit.thd_n_db, -90.0) << pc.in_rate << "->" << pc.out_rate;

        // The reference: libsoxr, high quality, same input.
        std::vector<float> ref(out.size() + 4096);
        std::size_t done = 0;
        soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_oneshot(pc.in_rate, pc.out_rate, 1, in.data(), in.size(), nullptr, ref.data(), ref.size(), &done, &io,
                     &q, nullptr);
        std::span<const float> ref_body(ref.data() + 2048, done - 4096);
        auto ref_fit = test::fit_sine(ref_body, 1000.0, pc.out_rate);
        std::printf("%.0f->%.0f THD+N ours %.1f dB, soxr HQ %.1f dB\n", pc.in_rate, pc.out_rate, fit.thd_n_db,
                    ref_fit.thd_n_db);
        if (pc.in_rate != pc.out_rate) {
            EXPECT_LT(fit.thd_n_db, ref_fit.thd_n_db + 10.0);
        }
    }
}

TEST(SincConverter, DownsamplingRejectsTonesAboveTheNewNyquist) {
    // 23 kHz at 48 kHz lies above 22.05 kHz: after conversion to 44.1 kHz it must be far down.
    auto in = sine(48000, 23000.0, 48000.0, 0.5);
    auto c = make(48000, 44100, 256, 1);
    auto out = convert(c, in, 256);
    double power = 0.0;
    for (std::size_t n = 2048; n + 2048 < out.size(); ++n) power += double(out[n]) * out[n];
    power /= double(out.size() - 4096);
    EXPECT_LT(10 * std::log10(power / 0.125), -60.0);
}

TEST(SincConverter, FixedOutputFollowsARatioChangeWithoutAJump) {
    auto c = make(48000, 48000, 480, 1, SincConverter::Mode::FixedOutput);
    auto in = sine(48000 * 3, 440.0, 48000.0);
    std::vector<float> out, block(480);
    std::size_t at = 0;
    for (int call = 0; call < 250; ++call) {
        if (call == 100) {
            ASSERT_TRUE(c.set_ratio_relative(1.02));
        }
        const std::size_t need = c.input_frames_next();
        ASSERT_LE(at + need, in.size());
        const float* ip = in.data() + at;
        float* op = block.data();
        ASSERT_EQ(c.process(&ip, &op), 480u);
        at += need;
        out.insert(out.end(), block.begin(), block.end());
    }
    EXPECT_FALSE(c.set_ratio_relative(1.06));
    // Before the change one input frame per output frame; afterwards 1/1.02.
    EXPECT_NEAR(double(at), 100 * 480 + 150 * 480 / 1.02, 6.0);
    // No discontinuity: consecutive samples of a 440 Hz sine at 0.5 differ by at most 2 pi 440 / 48000 x 0.5.
    double max_step = 0.0;
    for (std::size_t n = 1024; n < out.size(); ++n) max_step = std::max(max_step, double(std::abs(out[n] - out[n - 1])));
    EXPECT_LT(max_step, 2 * std::numbers::pi * 440.0 / 48000.0 * 0.5 * 1.01);
}

TEST(SincConverter, TheBandEdgeLeakStaysWhereTheFixedCutoffPutsIt) {
    // 22.1 kHz lies just above the 22.05 kHz Nyquist of the output, inside the transition band that 256
    // taps leave above a cutoff at 0.95 of it: about -108 dB gets through, and it must not get worse.
    auto c = make(48000, 44100, 256, 1);
    auto out = convert(c, sine(48000, 22100.0, 48000.0, 0.5), 256);
    double power = 0.0;
    for (std::size_t n = 2048; n + 2048 < out.size(); ++n) power += double(out[n]) * out[n];
    power /= double(out.size() - 4096);
    EXPECT_LT(10 * std::log10(power / 0.125), -105.0);
}

// The AVX2 and portable inner products add the same partial sums in the same order: the samples agree
// exactly, on the precomputed phases of a fixed ratio and on interpolated ones while the ratio moves, for
// stereo and for an odd channel count.
TEST(SincConverter, Avx2AndPortableVariantsGiveTheSameSamples) {
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    struct Case {
        double in_rate, out_rate;
        std::size_t channels;
        SincConverter::Mode mode;
    };
    const std::vector<Case> cases = {{44100, 48000, 2, SincConverter::Mode::FixedInput},
                                     {48000, 44100, 3, SincConverter::Mode::FixedInput},
                                     {44100, 48000, 2, SincConverter::Mode::FixedOutput}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.in_rate) + " -> " + std::to_string(k.out_rate) + ", " +
                     std::to_string(k.channels) + " channels");
        auto run = [&](bool avx2) {
            allow_avx2(avx2);
            auto c = make(k.in_rate, k.out_rate, 256, k.channels, k.mode);
            std::vector<std::vector<float>> in(k.channels), out(k.channels, std::vector<float>(c.output_frames_max()));
            for (std::size_t ch = 0; ch < k.channels; ++ch) in[ch] = sine(48000, 997.0 * double(ch + 1), k.in_rate);
            std::vector<float> all;
            std::size_t at = 0;
            for (int call = 0; call < 120; ++call) {
                if (call == 40 && k.mode == SincConverter::Mode::FixedOutput) c.set_ratio_relative(1.013);
                const std::size_t need = c.input_frames_next();
                std::vector<const float*> ip;
                std::vector<float*> op;
                for (std::size_t ch = 0; ch < k.channels; ++ch) {
                    ip.push_back(in[ch].data() + at);
                    op.push_back(out[ch].data());
                }
                const std::size_t n = c.process(ip.data(), op.data());
                at += need;
                for (std::size_t ch = 0; ch < k.channels; ++ch) all.insert(all.end(), out[ch].begin(), out[ch].begin() + long(n));
            }
            return all;
        };
        const auto portable = run(false);
        const auto wide = run(true);
        EXPECT_EQ(portable, wide);
        EXPECT_GT(portable.size(), 10000u);
    }
    allow_avx2(true);
}

}  // namespace
}  // namespace tessel
