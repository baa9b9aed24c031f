// The converter's output counts, purity and stop band, with libsoxr's high-quality converter as the reference.
#include "dsp/sinc_converter.h"
#include "core/cpu_features.h"
#include "support/kernel_variants.h"
#include "support/sine_analysis.h"

#include <gtest/gtest.h>
#include <soxr.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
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

// One call of a converter on planar inputs from frame `at` on, into the start of planar outputs.
std::size_t process_from(SincConverter& c, const std::vector<std::vector<float>>& in, std::size_t at,
                         std::vector<std::vector<float>>& out) {
    std::vector<const float*> ip;
    std::vector<float*> op;
    for (std::size_t ch = 0; ch < in.size(); ++ch) {
        ip.push_back(in[ch].data() + at);
        op.push_back(out[ch].data());
    }
    return c.process(ip.data(), op.data());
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

// The AVX2, AVX-512 and portable inner products add the same partial sums in the same order: the samples agree
// exactly, on the precomputed phases of a fixed ratio and on interpolated ones while the ratio moves, for
// stereo and for an odd channel count.
TEST(SincConverter, EveryKernelVariantGivesTheSameSamples) {
    const auto variants = test::kernel_variants();
    if (variants.size() < 2) GTEST_SKIP() << "no AVX2 on this processor";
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
        auto run = [&](test::KernelVariant variant) {
            test::use_kernel_variant(variant);
            auto c = make(k.in_rate, k.out_rate, 256, k.channels, k.mode);
            std::vector<std::vector<float>> in(k.channels), out(k.channels, std::vector<float>(c.output_frames_max()));
            for (std::size_t ch = 0; ch < k.channels; ++ch) in[ch] = sine(48000, 997.0 * double(ch + 1), k.in_rate);
            std::vector<float> all;
            std::size_t at = 0;
            for (int call = 0; call < 120; ++call) {
                if (call == 40 && k.mode == SincConverter::Mode::FixedOutput) c.set_ratio_relative(1.013);
                const std::size_t need = c.input_frames_next();
                const std::size_t n = process_from(c, in, at, out);
                at += need;
                for (std::size_t ch = 0; ch < k.channels; ++ch) all.insert(all.end(), out[ch].begin(), out[ch].begin() + long(n));
            }
            return all;
        };
        const auto portable = run(test::KernelVariant::portable);
        EXPECT_GT(portable.size(), 10000u);
        for (std::size_t v = 1; v < variants.size(); ++v)
            EXPECT_EQ(run(variants[v]), portable) << test::kernel_variant_name(variants[v]);
    }
    test::use_widest_kernels();
}

// The converter's outputs computed the plain way, to hold its fast paths to: every output's position
// walked one by one (in whole frames and 1/L while the nominal ratio L/M holds, then in double precision
// with each ratio change ramped over one call), its coefficient row interpolated on its own, and the
// 256 taps added in 32 partial sums (tap p, p + 32, ... in order) joined in the converter's fixed tree.
class PlainConverter {
public:
    PlainConverter(double ratio, std::size_t phases, std::size_t step, std::size_t frames, std::size_t channels,
                   SincConverter::Mode mode, std::size_t max_in, std::size_t max_out)
        : nominal_(ratio), ratio_(ratio), target_(ratio), cutoff_(ratio >= 1.0 ? SINC_CUTOFF : SINC_CUTOFF * ratio),
          phases_(phases), step_(step), frames_(frames), mode_(mode), max_in_(max_in), max_out_(max_out),
          work_(channels, std::vector<float>(SINC_TAPS + max_in, 0.0f)) {}

    void set_ratio_relative(double relative) {
        target_ = nominal_ * relative;
        if (fixed_ && target_ != nominal_) {
            fixed_ = false;
            position_ = double(whole_) + double(phase_) / double(phases_);
        }
    }

    std::size_t input_frames_next() const {
        if (mode_ == SincConverter::Mode::FixedInput) return frames_;
        if (fixed_) {
            const std::size_t last = whole_ + (phase_ + (frames_ - 1) * step_) / phases_;
            return last + 1 <= HALF ? 0 : std::min(last - (HALF - 1), max_in_);
        }
        double t = position_;
        for (std::size_t k = 0; k + 1 < frames_; ++k) t += 1.0 / (ratio_ + (target_ - ratio_) * double(k) / double(frames_));
        const double need = std::floor(t) - double(HALF - 1);
        return need <= 0.0 ? 0 : std::min(std::size_t(need), max_in_);
    }

    // Consumes input_frames_next() frames per channel; appends the outputs of every channel, channel by channel.
    std::size_t process(const std::vector<const float*>& input, std::vector<std::vector<float>>& out) {
        const std::size_t n_in = input_frames_next();
        for (std::size_t ch = 0; ch < work_.size(); ++ch) std::copy_n(input[ch], n_in, work_[ch].begin() + SINC_TAPS);
        std::vector<float> row(SINC_TAPS);
        std::size_t produced = 0;
        auto emit = [&](std::size_t first) {
            for (std::size_t ch = 0; ch < work_.size(); ++ch) out[ch].push_back(plain_dot(work_[ch].data() + first, row.data()));
            ++produced;
        };
        auto more = [&](bool past_input) {
            return produced < max_out_ && (mode_ == SincConverter::Mode::FixedInput ? !past_input : produced < frames_);
        };
        if (fixed_) {
            while (more(whole_ >= n_in + HALF)) {
                sinc_kernel_row(cutoff_, double(phase_) / double(phases_), row.data());
                emit(whole_ - (HALF - 1));
                phase_ += step_;
                whole_ += phase_ / phases_;
                phase_ %= phases_;
            }
            whole_ -= n_in;
        } else {
            const double start = position_;
            double t = position_;
            while (more(!(t < double(n_in + HALF)))) {
                const double fl = std::floor(t);
                sinc_kernel_row(cutoff_, t - fl, row.data());
                emit(std::size_t(fl) - (HALF - 1));
                const double progress = mode_ == SincConverter::Mode::FixedInput
                                            ? (n_in == 0 ? 1.0 : std::min(1.0, (t - start) / double(n_in)))
                                            : double(produced) / double(frames_);
                t += 1.0 / (ratio_ + (target_ - ratio_) * progress);
            }
            ratio_ = target_;
            position_ = t - double(n_in);
        }
        for (auto& w : work_) std::copy(w.begin() + long(n_in), w.begin() + long(n_in + SINC_TAPS), w.begin());
        return produced;
    }

private:
    static constexpr std::size_t HALF = SINC_TAPS / 2;
    static float plain_dot(const float* x, const float* c) {
        float p[32];
        for (std::size_t j = 0; j < 32; ++j) {
            float s = 0.0f;
            for (std::size_t m = 0; m < SINC_TAPS / 32; ++m) s += x[j + 32 * m] * c[j + 32 * m];
            p[j] = s;
        }
        float t[8];
        for (std::size_t l = 0; l < 8; ++l) t[l] = (p[l] + p[16 + l]) + (p[8 + l] + p[24 + l]);
        return ((t[0] + t[4]) + (t[2] + t[6])) + ((t[1] + t[5]) + (t[3] + t[7]));
    }
    double nominal_, ratio_, target_, cutoff_;
    std::size_t phases_, step_, frames_;
    SincConverter::Mode mode_;
    std::size_t max_in_, max_out_;
    std::vector<std::vector<float>> work_;
    bool fixed_ = true;
    std::size_t whole_ = HALF, phase_ = 0;
    double position_ = double(HALF);
};

// Every path of the converter (the precomputed rows of a fixed ratio, runs of outputs sharing one row at a
// ratio of exactly 1, rows interpolated while the ratio moves and when it settles back on 1) gives exactly
// the plain computation's samples and asks for exactly its input, in every kernel variant.
TEST(SincConverter, EveryPathGivesThePlainComputationsSamples) {
    using Mode = SincConverter::Mode;
    struct Case {
        const char* name;
        double in_rate, out_rate;
        std::size_t phases, step;  // out_rate / in_rate in lowest terms
        std::size_t frames, channels;
        Mode mode;
        std::vector<std::pair<int, double>> ratio_changes;  // (call, relative ratio)
    };
    const std::vector<Case> cases = {
        {"stream lane at 48 kHz: fixed, drifting, settled on 1", 48000, 48000, 1, 1, 1024, 1, Mode::FixedOutput,
         {{10, 1.0013}, {14, 0.9991}, {20, 1.0}, {40, 1.002}, {41, 1.0}}},
        {"stream lane at 48 kHz, two channels", 48000, 48000, 1, 1, 1024, 2, Mode::FixedOutput,
         {{3, 0.998}, {5, 1.0}}},
        {"speech stream 24 -> 48 kHz", 24000, 48000, 2, 1, 1024, 1, Mode::FixedOutput, {{6, 1.001}, {9, 1.0}}},
        {"ring source 44.1 -> 48 kHz, stereo, then drifting", 44100, 48000, 160, 147, 256, 2, Mode::FixedInput,
         {{30, 1.01}, {33, 1.0}}},
        {"ring source 48 -> 44.1 kHz, three channels", 48000, 44100, 147, 160, 256, 3, Mode::FixedInput, {}},
        {"equal rates, odd chunk, stereo, then settled on 1", 48000, 48000, 1, 1, 250, 2, Mode::FixedInput,
         {{20, 1.03}, {22, 1.0}}},
    };
    for (const auto variant : test::kernel_variants()) {
        test::use_kernel_variant(variant);
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.name) + ", " + test::kernel_variant_name(variant));
            auto c = make(k.in_rate, k.out_rate, k.frames, k.channels, k.mode);
            PlainConverter plain(k.out_rate / k.in_rate, k.phases, k.step, k.frames, k.channels, k.mode,
                                 c.input_frames_max(), c.output_frames_max());
            std::mt19937 rng(7);
            std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
            std::vector<std::vector<float>> in(k.channels, std::vector<float>(100000));
            for (auto& x : in)
                for (auto& v : x) v = noise(rng);
            std::vector<std::vector<float>> out(k.channels, std::vector<float>(c.output_frames_max()));
            std::vector<std::vector<float>> got(k.channels), want(k.channels);
            std::size_t at = 0;
            for (int call = 0; call < 60; ++call) {
                for (const auto& [when, relative] : k.ratio_changes)
                    if (when == call) {
                        ASSERT_TRUE(c.set_ratio_relative(relative));
                        plain.set_ratio_relative(relative);
                    }
                const std::size_t need = plain.input_frames_next();
                ASSERT_EQ(c.input_frames_next(), need) << "call " << call;
                ASSERT_LE(at + need, in[0].size());
                const std::size_t n = process_from(c, in, at, out);
                std::vector<const float*> ip;
                for (const auto& x : in) ip.push_back(x.data() + at);
                ASSERT_EQ(n, plain.process(ip, want)) << "call " << call;
                for (std::size_t ch = 0; ch < k.channels; ++ch)
                    got[ch].insert(got[ch].end(), out[ch].begin(), out[ch].begin() + long(n));
                at += need;
            }
            for (std::size_t ch = 0; ch < k.channels; ++ch) {
                ASSERT_EQ(got[ch].size(), want[ch].size());
                EXPECT_GT(got[ch].size(), 10000u);
                std::size_t differ = 0;
                for (std::size_t i = 0; i < got[ch].size(); ++i) differ += got[ch][i] != want[ch][i];
                EXPECT_EQ(differ, 0u) << "channel " << ch;
            }
        }
    }
    test::use_widest_kernels();
}

// At a ratio of exactly 1 and a whole-frame position the kernel is not the identity: its cutoff sits at
// 0.95 of the Nyquist frequency, so the taps beside the centre are far from 0 and the output is a
// low-passed copy of the input (no shortcut may hand the input through).
TEST(SincConverter, AtRatioOneTheKernelStillFiltersAboveTheCutoff) {
    std::vector<float> row(SINC_TAPS);
    sinc_kernel_row(SINC_CUTOFF, 0.0, row.data());
    EXPECT_NEAR(row[SINC_TAPS / 2 - 1], 0.95f, 0.001f);  // the centre tap, 0.95 x sinc(0)
    EXPECT_NEAR(row[SINC_TAPS / 2], 0.0498f, 0.001f);    // its neighbours, 0.95 x sinc(0.95)
    EXPECT_NEAR(row[SINC_TAPS / 2 - 2], 0.0498f, 0.001f);
}

// Two one-channel converters that move with each other (a stereo stream's lanes) run as one two-channel
// call give each its own samples, bit for bit, through fixed, drifting and settled stretches; once their
// ratios differ they no longer move together.
TEST(SincConverter, ConvertersInStepGiveTheSamplesTheyGiveApart) {
    struct Case {
        const char* name;
        double in_rate;
        std::vector<std::pair<int, double>> ratio_changes;
    };
    const std::vector<Case> cases = {
        {"48 kHz lanes", 48000, {{5, 1.0013}, {8, 1.0}, {12, 0.999}, {13, 0.9995}}},
        {"24 kHz speech lanes", 24000, {{4, 1.002}, {9, 1.0}}},
    };
    for (const auto variant : test::kernel_variants()) {
        test::use_kernel_variant(variant);
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.name) + ", " + test::kernel_variant_name(variant));
            auto a = make(k.in_rate, 48000, 1024, 1, SincConverter::Mode::FixedOutput);
            auto b = make(k.in_rate, 48000, 1024, 1, SincConverter::Mode::FixedOutput);
            auto a_alone = make(k.in_rate, 48000, 1024, 1, SincConverter::Mode::FixedOutput);
            auto b_alone = make(k.in_rate, 48000, 1024, 1, SincConverter::Mode::FixedOutput);
            const std::vector<std::vector<float>> left{sine(60000, 997.0, k.in_rate)}, right{sine(60000, 3001.0, k.in_rate)};
            std::vector<std::vector<float>> out_a(1, std::vector<float>(1024)), out_b = out_a, want_a = out_a,
                                                  want_b = out_a;
            std::size_t at = 0;
            for (int call = 0; call < 20; ++call) {
                for (const auto& [when, relative] : k.ratio_changes) {
                    if (when != call) continue;
                    for (SincConverter* c : {&a, &b, &a_alone, &b_alone}) ASSERT_TRUE(c->set_ratio_relative(relative));
                }
                ASSERT_TRUE(a.moves_with(b));
                const std::size_t need = a.input_frames_next();
                ASSERT_EQ(SincConverter::process_in_step(a, b, left[0].data() + at, right[0].data() + at,
                                                         out_a[0].data(), out_b[0].data()),
                          1024u);
                ASSERT_EQ(process_from(a_alone, left, at, want_a), 1024u);
                ASSERT_EQ(process_from(b_alone, right, at, want_b), 1024u);
                EXPECT_EQ(out_a, want_a) << "call " << call;
                EXPECT_EQ(out_b, want_b) << "call " << call;
                EXPECT_EQ(b.input_frames_next(), b_alone.input_frames_next());
                at += need;
            }
            ASSERT_TRUE(a.set_ratio_relative(1.001));
            EXPECT_FALSE(a.moves_with(b));
            auto stereo = make(k.in_rate, 48000, 1024, 2, SincConverter::Mode::FixedOutput);
            EXPECT_FALSE(stereo.moves_with(stereo));
        }
    }
    test::use_widest_kernels();
}

}  // namespace
}  // namespace tessel
