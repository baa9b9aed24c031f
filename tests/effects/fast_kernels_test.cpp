// The vectorised equaliser, de-esser and compressor against plain scalar versions of their designs on
// noise, and the error bounds of the fast logarithm and power of two they use.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "effects/compressor.h"
#include "core/cpu_features.h"
#include "effects/de_esser.h"
#include "effects/eq.h"
#include "effects/fast_math.h"
#include "effects/noise_gate.h"
#include "effects/process_effect_block.h"
#include "reference_kernels.h"
#include "support/kernel_variants.h"
#include "signals.h"

namespace tessel {
namespace {

// Uniform noise in (-amplitude, amplitude), both channels independent.
std::vector<float> noise(std::size_t blocks, float amplitude, unsigned seed) {
    std::vector<float> out(blocks * STEREO_BLOCK_SAMPLES);
    for (auto& x : out) {
        seed = seed * 1664525u + 1013904223u;
        x = (static_cast<float>((seed >> 8) & 0xffffff) / 16777216.0f * 2.0f - 1.0f) * amplitude;
    }
    return out;
}

float largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
    float worst = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

TEST(FastMathTest, LogAndPowerOfTwoStayWithinTheirStatedBounds) {
    double worst_log = 0, worst_exp = 0;
    for (double x = 1e-12; x < 1e6; x *= 1.0001) {
        const float xf = static_cast<float>(x);
        const double exact = std::log2(double(xf));
        const double error = std::fabs(fast_log2(simd::splat(xf))[0] - exact);
        worst_log = std::max(worst_log, error / std::max(1.0, std::fabs(exact)));
    }
    for (double x = -125.9; x < 127.0; x += 0.000731) {
        const float xf = static_cast<float>(x);
        const double exact = std::exp2(double(xf));
        worst_exp = std::max(worst_exp, std::fabs(fast_exp2(simd::splat(xf))[0] - exact) / exact);
    }
    EXPECT_LT(worst_log, 1.5e-7);
    EXPECT_LT(worst_exp, 3e-7);
    // Far below the range the result is tiny, never large.
    EXPECT_LE(fast_exp2(simd::splat(-500.0f))[0], 1.2e-38f);
    EXPECT_EQ(fast_exp2(simd::splat(0.0f))[0], 1.0f);
}

// Relative RMS error in dB of `signal` against `exact`.
double error_db(const std::vector<float>& signal, const std::vector<double>& exact) {
    double error = 0, power = 0;
    for (std::size_t i = 0; i < exact.size(); ++i) {
        error += (signal[i] - exact[i]) * (signal[i] - exact[i]);
        power += exact[i] * exact[i];
    }
    return 10 * std::log10(error / power);
}

// The fast tree computes the same ten-band response in an equivalent form (high-pass chain plus one
// all-pass per point), so it differs from the plain tree by rounding only. Both run in float, whose
// rounding in the low crossover stages is itself around -75 dB on full-scale noise; held against the
// tree in double, the fast tree must be as accurate as the plain float tree (within 4 dB), and the two
// float trees must agree within -65 dB RMS and 2e-3 per sample, over blocks with changing band gains.
TEST(FastKernelsTest, EqualiserMatchesThePlainCrossoverTree) {
    for (std::uint32_t rate : {48000u, 44100u}) {
        std::array<ParamCellPtr, EQ_BANDS> cells;
        for (auto& c : cells) c = new_param_cell(0.0f);
        EqEffect fx = make_eq(cells, rate);
        test::ReferenceEq<float> plain_eq(rate);
        test::ReferenceEq<double> exact_eq(rate);
        const std::vector<std::array<float, EQ_BANDS>> settings = {
            {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
            {12, -12, 6, 0, -3, 9, -60, 3, 12, -6},
            {-6, 3, 0, 12, 12, -9, 2, 0, -12, 12},
            {-80, 0, 0, 0, 0, 0, 0, 0, 0, 24},
        };
        constexpr std::size_t blocks = 64;
        auto fast = noise(blocks, 1.0f, 3), plain = fast;
        std::vector<double> exact(fast.begin(), fast.end());
        for (std::size_t b = 0; b < blocks; ++b) {
            const auto& gains = settings[(b / 4) % settings.size()];
            for (std::size_t k = 0; k < EQ_BANDS; ++k) cells[k]->store(gains[k]);
            eq_process(fx, fast.data() + b * STEREO_BLOCK_SAMPLES, BLOCK_FRAMES);
            plain_eq.process(gains, plain, b * BLOCK_FRAMES, BLOCK_FRAMES);
            exact_eq.process(gains, exact, b * BLOCK_FRAMES, BLOCK_FRAMES);
        }
        const std::vector<double> plain_wide(plain.begin(), plain.end());
        EXPECT_LT(error_db(fast, plain_wide), -65.0) << rate;
        EXPECT_LT(largest_difference(fast, plain), 2e-3f) << rate;
        EXPECT_LT(error_db(fast, exact), error_db(plain, exact) + 4.0) << rate;
    }
}

// The band split is the same arithmetic but for the order of one sum per stage, and the gain maths is
// approximated by under 1e-6 relative, so a sample differs by at most 1e-6 of the input's full scale.
TEST(FastKernelsTest, DeEsserMatchesThePlainSplitBandCompressor) {
    for (const auto& [threshold, ratio] : {std::pair{-30.0f, 4.0f}, std::pair{-50.0f, 12.0f}, std::pair{-10.0f, 2.0f}}) {
        DeEsserEffect fx = make_de_esser(new_param_cell(6500.0f), new_param_cell(threshold), new_param_cell(ratio), 48000);
        test::ReferenceDeEsser reference(6500.0f, 48000);
        auto fast = noise(32, 0.5f, 5), plain = fast;
        // A quiet stretch: the envelopes fall below the threshold and the gain returns to 1.
        for (std::size_t i = 8 * STEREO_BLOCK_SAMPLES; i < 16 * STEREO_BLOCK_SAMPLES; ++i) fast[i] = plain[i] *= 0.001f;
        test::run_blocks(fast, [&](float* b) { de_esser_process(fx, b, BLOCK_FRAMES); });
        test::run_blocks(plain, [&, threshold = threshold, ratio = ratio](float* b) {
            reference.process(threshold, ratio, b, BLOCK_FRAMES);
        });
        EXPECT_LT(largest_difference(fast, plain), 0.5f * 1e-6f) << threshold << " " << ratio;
    }
}

// The envelope is the same arithmetic; gains come from the fast maths, within 1e-6 relative.
TEST(FastKernelsTest, CompressorMatchesThePlainSoftKneeCompressor) {
    const test::CompressorSettings cases[] = {
        {-18, 3, 10, 100, 6, 0},
        {-30, 8, 0.5f, 50, 0, 6},
        {-6, 1, 10, 100, 6, 0},
        {-40, 20, 1, 300, 12, -3},
    };
    for (const auto& s : cases) {
        CompressorEffect fx{new_param_cell(s.threshold_db), new_param_cell(s.ratio),   new_param_cell(s.attack_ms),
                            new_param_cell(s.release_ms),   new_param_cell(s.knee_db), new_param_cell(s.makeup_db),
                            new_param_cell(1.0f),           48000,                     0.0f};
        test::ReferenceCompressor reference(48000);
        auto fast = noise(32, 0.5f, 9), plain = fast;
        for (std::size_t i = 8 * STEREO_BLOCK_SAMPLES; i < 16 * STEREO_BLOCK_SAMPLES; ++i) fast[i] = plain[i] *= 0.01f;
        const float makeup = std::pow(10.0f, s.makeup_db / 20.0f);
        for (std::size_t b = 0; b < 32; ++b) {
            float* f = fast.data() + b * STEREO_BLOCK_SAMPLES;
            float* p = plain.data() + b * STEREO_BLOCK_SAMPLES;
            compressor_process(fx, f, BLOCK_FRAMES, nullptr, 0);
            const float smallest = reference.process(s, p, BLOCK_FRAMES);
            EXPECT_NEAR(fx.gain_reduction->load(), smallest, 1e-6f * smallest) << b;
        }
        EXPECT_LT(largest_difference(fast, plain), 0.5f * makeup * 1e-6f) << s.threshold_db << " " << s.ratio;
    }
}

// The AVX2 and AVX-512 variants (where the processor has them) do the portable variants' operations in the
// same order: the samples are identical, bit for bit.
TEST(FastKernelsTest, WideAndPortableVariantsGiveIdenticalSamples) {
    const auto variants = test::kernel_variants();
    if (variants.size() < 2) GTEST_SKIP() << "no AVX2 on this processor";
    auto run = [](test::KernelVariant variant) {
        test::use_kernel_variant(variant);
        std::array<ParamCellPtr, EQ_BANDS> cells;
        for (std::size_t k = 0; k < EQ_BANDS; ++k) cells[k] = new_param_cell(float(k % 3) * 4.0f - 4.0f);
        EqEffect eq = make_eq(cells, 48000);
        DeEsserEffect de_esser = make_de_esser(new_param_cell(6500.0f), new_param_cell(-30.0f), new_param_cell(4.0f), 48000);
        CompressorEffect compressor{new_param_cell(-18.0f), new_param_cell(3.0f), new_param_cell(10.0f),
                                    new_param_cell(100.0f), new_param_cell(6.0f), new_param_cell(0.0f),
                                    new_param_cell(1.0f),   48000,                0.0f};
        auto signal = noise(16, 0.5f, 11);
        test::run_blocks(signal, [&](float* b) {
            eq_process(eq, b, BLOCK_FRAMES);
            compressor_process(compressor, b, BLOCK_FRAMES, nullptr, 0);
            de_esser_process(de_esser, b, BLOCK_FRAMES);
        });
        return signal;
    };
    const auto portable = run(test::KernelVariant::portable);
    for (std::size_t v = 1; v < variants.size(); ++v)
        EXPECT_EQ(run(variants[v]), portable) << test::kernel_variant_name(variants[v]);
    test::use_widest_kernels();
}

// The kernels keep their state from call to call frame by frame, whatever the calls' lengths: their work in
// chunks and pipelines, and the ends of those, gives the samples that one long call gives. On every variant.
TEST(FastKernelsTest, CallsOfAnyLengthGiveTheSamplesOfOneLongCall) {
    struct Kernels {
        std::array<ParamCellPtr, EQ_BANDS> cells;
        EqEffect eq;
        DeEsserEffect de_esser;
        CompressorEffect compressor;
        // Opening and closing on the noise's peaks, so that its gain moves from frame to frame.
        NoiseGateEffect gate{new_param_cell(-7.0f), new_param_cell(-20.0f), new_param_cell(1.0f),
                             new_param_cell(2.0f),  new_param_cell(20.0f),  new_param_cell(1.0f), 48000};
        Kernels()
            : cells{},
              eq{},
              de_esser(make_de_esser(new_param_cell(6500.0f), new_param_cell(-30.0f), new_param_cell(4.0f), 48000)),
              compressor{new_param_cell(-18.0f), new_param_cell(3.0f), new_param_cell(10.0f), new_param_cell(100.0f),
                         new_param_cell(6.0f),   new_param_cell(0.0f), new_param_cell(1.0f),  48000, 0.0f} {
            for (std::size_t k = 0; k < EQ_BANDS; ++k) cells[k] = new_param_cell(float(k % 3) * 4.0f - 4.0f);
            eq = make_eq(cells, 48000);
        }
        void process(float* samples, std::size_t frames) {
            noise_gate_process(gate, samples, frames, nullptr, 0);
            eq_process(eq, samples, frames);
            compressor_process(compressor, samples, frames, nullptr, 0);
            de_esser_process(de_esser, samples, frames);
        }
    };
    // Shorter than the equaliser's pipeline, one frame past a chunk, odd lengths, a whole block and more.
    const std::size_t lengths[] = {1, 3, 8, 9, 10, 63, 64, 65, 127, 129, 257, 300, 1024, 1031};
    for (const auto variant : test::kernel_variants()) {
        test::use_kernel_variant(variant);
        const auto input = noise(4, 0.5f, 13);
        const std::size_t frames = input.size() / 2;
        auto whole = input;
        Kernels once;
        once.process(whole.data(), frames);
        auto pieces = input;
        Kernels split;
        for (std::size_t at = 0, n = 0; at < frames; at += lengths[n % std::size(lengths)], ++n) {
            const std::size_t length = std::min(lengths[n % std::size(lengths)], frames - at);
            split.process(pieces.data() + 2 * at, length);
        }
        EXPECT_EQ(pieces, whole) << test::kernel_variant_name(variant);
    }
    test::use_widest_kernels();
}

// Filter states decaying in silence never become subnormal (they flush to zero), and the caller's
// floating-point mode is back as it was after each block.
TEST(FastKernelsTest, DecayingStatesFlushToZeroInsideTheDispatcherOnly) {
    std::array<ParamCellPtr, EQ_BANDS> cells;
    for (auto& c : cells) c = new_param_cell(6.0f);
    EffectKind effect = make_eq(cells, 48000);
    std::vector<float> block(STEREO_BLOCK_SAMPLES, 0.0f);
    block[0] = block[1] = 1.0f;
    volatile float tiny = 1e-39f;  // subnormal
    bool any_subnormal = false;
    for (int b = 0; b < 400 && !any_subnormal; ++b) {
        process_effect_block(effect, block.data(), block.size());
        std::fill(block.begin(), block.end(), 0.0f);
        for (const EqCrossover& x : std::get<EqEffect>(effect).crossovers) {
            for (const auto* stages : {&x.highpass_states[0], &x.highpass_states[1], &x.allpass_states}) {
                for (const BiquadState& st : *stages) {
                    any_subnormal |= std::fpclassify(st.s1) == FP_SUBNORMAL || std::fpclassify(st.s2) == FP_SUBNORMAL;
                }
            }
        }
        ASSERT_NE(tiny * 1.0f, 0.0f) << "the caller's mode keeps subnormal numbers";
    }
    EXPECT_FALSE(any_subnormal);
}

}  // namespace
}  // namespace tessel
