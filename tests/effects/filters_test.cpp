// Graphic equaliser and de-esser: band gains measured by Goertzel, flat settings, redesign and clamps.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "effects/biquad.h"
#include "effects/de_esser.h"
#include "effects/eq.h"
#include "signals.h"

namespace tessel {
namespace {

using test::goertzel_amplitude;
using test::to_db;

EqEffect eq_with(std::array<float, EQ_BANDS> gains_db, std::uint32_t rate = 48000) {
    std::array<ParamCellPtr, EQ_BANDS> cells;
    for (std::size_t i = 0; i < EQ_BANDS; ++i) cells[i] = new_param_cell(gains_db[i]);
    return make_eq(cells, rate);
}

// Level change in dB of a sine at `frequency` through `fx`, measured after the filters settled.
double eq_gain_db(EqEffect& fx, double frequency) {
    const std::size_t frames = 48 * BLOCK_FRAMES;
    auto signal = test::stereo_sine(frequency, 0.25, frames);
    test::run_blocks(signal, [&](float* b) { eq_process(fx, b, BLOCK_FRAMES); });
    const std::size_t from = frames / 2, count = 24000;  // a whole number of periods for every band centre
    return to_db(goertzel_amplitude(signal, 0, frequency, from, count) / 0.25);
}

// Design figure of a boosted band at frequency f: Linkwitz-Riley sections are in phase with the all-pass
// of the whole tree, so the output is 1 + (G - 1) x |band(f)|, with |band| the product of the band's
// fourth-order low-pass above it and high-passes below it (r^4 / (1 + r^4), r the bilinear-warped ratio).
double band_boost_db(std::size_t band, double f, double gain_db, double rate = 48000) {
    double m = 1.0;
    for (std::size_t k = 0; k < EQ_CROSSOVERS; ++k) {
        const double r = std::tan(std::numbers::pi * f / rate) / std::tan(std::numbers::pi * EQ_CROSSOVER_HZ[k] / rate);
        const double r4 = std::pow(r, 4.0);
        if (k == band) m *= 1.0 / (1.0 + r4);  // the band's own low-pass
        if (k < band) m *= r4 / (1.0 + r4);     // every high-pass below it
    }
    return to_db(1.0 + (std::pow(10.0, gain_db / 20.0) - 1.0) * m);
}

TEST(EqTest, PlusTwelveDecibelsOnABandRaisesASineAtItsCentreByTheDesignFigure) {
    const std::array<double, EQ_BANDS> centres = {32, 64, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
    for (std::size_t band = 0; band < EQ_BANDS; ++band) {
        std::array<float, EQ_BANDS> gains{};
        gains[band] = 12.0f;
        auto boosted = eq_with(gains);
        const double measured = eq_gain_db(boosted, centres[band]);
        EXPECT_NEAR(measured, band_boost_db(band, centres[band], 12.0), 0.05) << "band " << band;
        EXPECT_GT(measured, 9.0) << "band " << band;
    }
    // With band 5 at +12 dB the far ends stay where they were.
    std::array<float, EQ_BANDS> gains{};
    gains[5] = 12.0f;
    auto boosted = eq_with(gains);
    EXPECT_NEAR(eq_gain_db(boosted, 32), 0.0, 0.05);
    auto boosted_high = eq_with(gains);
    EXPECT_NEAR(eq_gain_db(boosted_high, 16000), 0.0, 0.05);
}

TEST(EqTest, FlatSettingsKeepTheLevelAndAreAllPass) {
    auto fx = eq_with({});
    for (double f : {40.0, 64.0, 90.0, 440.0, 1414.0, 5000.0, 11314.0, 18000.0}) {
        auto flat = eq_with({});
        EXPECT_NEAR(eq_gain_db(flat, f), 0.0, 0.02) << f;
    }
    // Energy is kept on broadband noise: the tree is an all-pass, only the phase moves.
    std::vector<float> noise(64 * STEREO_BLOCK_SAMPLES);
    unsigned seed = 7;
    for (auto& x : noise) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<float>((seed >> 9) & 0xffff) / 65536.0f - 0.5f;
    }
    double before = 0, after = 0;
    for (float x : noise) before += double(x) * x;
    test::run_blocks(noise, [&](float* b) { eq_process(fx, b, BLOCK_FRAMES); });
    for (float x : noise) after += double(x) * x;
    EXPECT_NEAR(10 * std::log10(after / before), 0.0, 0.05);
}

TEST(EqTest, ABandAtMinusSixtyIsRemovedEntirely) {
    auto output = [](float band_db) {
        std::array<float, EQ_BANDS> gains{};
        gains[9] = band_db;
        auto fx = eq_with(gains);
        auto signal = test::stereo_sine(15000, 0.5, 8 * BLOCK_FRAMES);
        test::run_blocks(signal, [&](float* b) { eq_process(fx, b, BLOCK_FRAMES); });
        return signal;
    };
    EXPECT_EQ(output(-60.0f), output(-200.0f));  // gain 0, not 60 dB down
    EXPECT_NE(output(-59.0f), output(-200.0f));
}

TEST(EqTest, FiltersStayStableAtLowSampleRates) {
    auto fx = eq_with({}, 16000);
    auto signal = test::stereo_sine(1000, 0.5, 32 * BLOCK_FRAMES, 16000);
    test::run_blocks(signal, [&](float* b) { eq_process(fx, b, BLOCK_FRAMES); });
    for (float x : signal) ASSERT_TRUE(std::isfinite(x) && std::fabs(x) < 2.0f);
}

DeEsserEffect de_esser(float frequency, float threshold, float ratio) {
    return make_de_esser(new_param_cell(frequency), new_param_cell(threshold), new_param_cell(ratio), 48000);
}

TEST(DeEsserTest, ReducesAHighBandTwentyDecibelsOverByFifteenAtRatioFour) {
    auto fx = de_esser(4000, -40, 4);
    // An 12 kHz tone sits in the high band; its envelope tracks the rectified peak.
    auto signal = test::stereo_sine(12000, 0.1, 32 * BLOCK_FRAMES);
    test::run_blocks(signal, [&](float* b) { de_esser_process(fx, b, BLOCK_FRAMES); });
    const double env_db = to_db(fx.envelope[0]);
    const double out = goertzel_amplitude(signal, 0, 12000, 16 * BLOCK_FRAMES, 12000);
    const double expected_reduction = (env_db + 40.0) * 0.75;
    EXPECT_NEAR(to_db(out / 0.1), -expected_reduction, 1.0);
    EXPECT_GT(expected_reduction, 10.0);
}

TEST(DeEsserTest, RatioOneAndAThresholdAboveTheBandLeaveTheAudioAsTheBandSplitGivesIt) {
    for (const auto& [threshold, ratio] : {std::pair{-40.0f, 1.0f}, std::pair{0.0f, 4.0f}}) {
        auto fx = de_esser(6500, threshold, ratio);
        auto signal = test::stereo_sine(9000, 0.5, 16 * BLOCK_FRAMES);
        test::run_blocks(signal, [&](float* b) { de_esser_process(fx, b, BLOCK_FRAMES); });
        // low + (x - low) is x again up to rounding.
        const auto reference = test::stereo_sine(9000, 0.5, 16 * BLOCK_FRAMES);
        for (std::size_t i = 0; i < signal.size(); ++i) ASSERT_NEAR(signal[i], reference[i], 1e-6f);
    }
}

TEST(DeEsserTest, RedesignsOnlyWhenTheFrequencyMovesMoreThanHalfAHertz) {
    auto fx = de_esser(6500, -30, 4);
    std::vector<float> block(STEREO_BLOCK_SAMPLES, 0.0f);
    const BiquadCoeffs original = fx.coeffs;
    fx.frequency->store(6500.4f);
    de_esser_process(fx, block.data(), BLOCK_FRAMES);
    EXPECT_EQ(fx.coeffs.b0, original.b0);
    fx.frequency->store(6501.0f);
    de_esser_process(fx, block.data(), BLOCK_FRAMES);
    EXPECT_NE(fx.coeffs.b0, original.b0);
    fx.frequency->store(1000.0f);
    de_esser_process(fx, block.data(), BLOCK_FRAMES);
    EXPECT_EQ(fx.designed_frequency, 2000.0f);
    fx.frequency->store(20000.0f);
    de_esser_process(fx, block.data(), BLOCK_FRAMES);
    EXPECT_EQ(fx.designed_frequency, 16000.0f);
}

}  // namespace
}  // namespace tessel
