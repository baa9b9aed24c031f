// Compressor, noise gate and limiter against their design figures on steady tones and bursts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "effects/compressor.h"
#include "effects/limiter.h"
#include "effects/noise_gate.h"
#include "signals.h"

namespace tessel {
namespace {

using test::to_db;

// A square wave: constant magnitude, so the envelope settles on it exactly.
std::vector<float> square(float amplitude, std::size_t blocks) {
    std::vector<float> out(blocks * STEREO_BLOCK_SAMPLES);
    // The index counts interleaved samples, so 96 of them are 48 frames per half wave, or 500 Hz
    // at 48000 Hz. As 96 is even, both channels of a frame always get the same sign.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = (i / 96) % 2 ? amplitude : -amplitude;
    return out;
}

CompressorEffect compressor(float threshold, float ratio, float knee, float makeup = 0.0f) {
    // The initialisers follow the member order: threshold, ratio, attack, release, knee, makeup,
    // then the reported reduction at 1.0 (none), the sample rate and an empty envelope. Reordering
    // the members would silently swap these values.
    return CompressorEffect{new_param_cell(threshold), new_param_cell(ratio), new_param_cell(10.0f),
                            new_param_cell(100.0f),    new_param_cell(knee),  new_param_cell(makeup),
                            new_param_cell(1.0f),      48000,                 0.0f};
}

TEST(CompressorTest, SteadyStateReductionMatchesTheHardKneeLine) {
    auto fx = compressor(-20.0f, 4.0f, 0.0f, 2.0f);
    // An input of -8 dB is 12 dB over the threshold. At 4:1, 3 dB of that remain, giving -17 dB, a
    // reduction of 9 dB; the makeup then lifts the output to -15 dB.
    const float in = std::pow(10.0f, -8.0f / 20.0f);
    auto signal = square(in, 20);
    test::run_blocks(signal, [&](float* b) { compressor_process(fx, b, BLOCK_FRAMES, nullptr, 0); });
    const float out = std::fabs(signal[signal.size() - 1]);
    EXPECT_NEAR(to_db(out), -17.0 + 2.0, 0.01);
    // The reported reduction leaves out the makeup: -9 dB, not -7.
    EXPECT_NEAR(to_db(fx.gain_reduction->load()), -9.0, 0.01);
}

TEST(CompressorTest, SoftKneeJoinsTheLineAtHalfTheKneeAbove) {
    struct Case {
        float over_db, expected_reduction_db;
    };
    // The slope is 1 - 1/ratio, here 1 - 1/4: the decibels taken off for each decibel over the
    // threshold.
    const float slope = 0.75f;
    // Inside the knee the reduction is slope * (over + 3)^2 / 12. At the threshold that is 0.75 *
    // 9 / 12 = 0.5625 dB; at +3 it is 0.75 * 36 / 12 = 2.25 dB, just what the straight line gives;
    // at -3 it is 0.
    for (const Case c : {Case{0.0f, slope * 9.0f / 12.0f}, Case{3.0f, slope * 3.0f}, Case{-3.0f, 0.0f}}) {
        auto fx = compressor(-20.0f, 4.0f, 6.0f);
        auto signal = square(std::pow(10.0f, (-20.0f + c.over_db) / 20.0f), 20);
        test::run_blocks(signal, [&](float* b) { compressor_process(fx, b, BLOCK_FRAMES, nullptr, 0); });
        EXPECT_NEAR(-to_db(fx.gain_reduction->load()), c.expected_reduction_db, 0.01) << "over " << c.over_db;
    }
}

TEST(CompressorTest, RatioBelowOneNeverReduces) {
    // A ratio of 0.5 gives a slope of 1 - 1/0.5 = -1, which taken literally would boost this
    // signal, 40 dB over the threshold, by 40 dB.
    auto fx = compressor(-40.0f, 0.5f, 0.0f);
    auto signal = square(1.0f, 4);
    const auto original = signal;
    test::run_blocks(signal, [&](float* b) { compressor_process(fx, b, BLOCK_FRAMES, nullptr, 0); });
    EXPECT_EQ(fx.gain_reduction->load(), 1.0f);
    // Exact equality holds because both the gain and the 0 dB makeup are a factor of exactly 1.
    EXPECT_EQ(signal, original);
}

TEST(CompressorTest, TheSidechainDrivesTheDetectorOnlyWhenItCoversTheBlock) {
    auto fx = compressor(-20.0f, 4.0f, 0.0f);
    auto loud = square(1.0f, 1);
    // The block sits at -40 dB, 20 dB under the threshold, so a reduction can only come from the
    // side chain.
    std::vector<float> block(STEREO_BLOCK_SAMPLES, 0.01f);
    compressor_process(fx, block.data(), BLOCK_FRAMES, loud.data(), loud.size());
    EXPECT_LT(fx.gain_reduction->load(), 0.5f);

    auto quiet = compressor(-20.0f, 4.0f, 0.0f);
    block.assign(STEREO_BLOCK_SAMPLES, 0.01f);
    // One stereo frame short is enough for the whole side chain to be ignored; the detector falls
    // back to the quiet block itself and nothing is reduced.
    compressor_process(quiet, block.data(), BLOCK_FRAMES, loud.data(), loud.size() - 2);
    EXPECT_EQ(quiet.gain_reduction->load(), 1.0f);
}

NoiseGateEffect gate(float threshold, float range, float hold_ms) {
    // The hold time comes after the attack and before the release, which is fixed at 200 ms. The
    // gate's gain is not listed here, so it starts at its type's default.
    return NoiseGateEffect{new_param_cell(threshold), new_param_cell(range), new_param_cell(1.0f),
                           new_param_cell(hold_ms),   new_param_cell(200.0f), new_param_cell(1.0f), 48000};
}

TEST(NoiseGateTest, HoldsOpenForTheHoldTimeThenClosesAtTheReleaseRate) {
    auto fx = gate(-40.0f, -80.0f, 50.0f);
    // Loud for 4 blocks, then silence: the envelope falls below -40 dB within a few ms.
    std::vector<float> signal = square(0.5f, 4);
    signal.resize(signal.size() + 40 * STEREO_BLOCK_SAMPLES, 0.0f);
    // With an input of ones the output is the gain itself, so each frame's gain can be read
    // straight from the buffer.
    std::vector<float> ones(signal.size(), 1.0f);
    // Run the detector on the signal and the gain on a constant, through the sidechain.
    for (std::size_t at = 0; at < signal.size(); at += STEREO_BLOCK_SAMPLES) {
        noise_gate_process(fx, ones.data() + at, BLOCK_FRAMES, signal.data() + at, STEREO_BLOCK_SAMPLES);
    }
    // Find where the envelope fell below the threshold: 10 ms fall from 0.5 to 0.01 is about 39 ms.
    const std::size_t silence_start = 4 * BLOCK_FRAMES;
    // The nested exponentials reduce to a decay of exp(-1/480) per frame, 480 frames being 10 ms.
    // From 0.5 to 0.01 takes ln(50) * 480, about 1878 frames.
    const std::size_t fall = static_cast<std::size_t>(std::ceil(std::log(0.01 / 0.5) / std::log(1 - (1 - std::exp(-1.0 / 480.0)))));
    // 2400 frames are the 50 ms of hold, counted from the moment the envelope falls below the
    // threshold and not from the start of the silence.
    const std::size_t closes = silence_start + fall + 2400;
    // Doubling the frame number picks the left sample. Five frames of margin absorb rounding in
    // the estimated closing point.
    EXPECT_EQ(ones[2 * (closes - 5)], 1.0f);
    EXPECT_LT(ones[2 * (closes + 2400)], 0.9f);  // closing at the 200 ms release
    EXPECT_LT(ones.back(), 0.05f);
    // The gain falls throughout the last block, so its smallest value there is also its latest.
    EXPECT_EQ(fx.gain_reduction->load(), fx.gain);
}

TEST(NoiseGateTest, ThresholdAndRangeAtSixtyDecibelsOpenOnAnythingAndCloseToSilence) {
    auto open = gate(-60.0f, -40.0f, 0.0f);
    // 1e-7 is -140 dB, far below even -60 dB, so the gate can only open if a threshold of -60 is
    // treated as zero.
    std::vector<float> tiny(STEREO_BLOCK_SAMPLES, 1e-7f);
    noise_gate_process(open, tiny.data(), BLOCK_FRAMES, nullptr, 0);
    EXPECT_EQ(open.gain, 1.0f);

    // Closing glides at the release rate towards the floor: 0 at -60 dB, 0.01 at -40 dB.
    auto closed = gate(-20.0f, -60.0f, 0.0f);
    auto floored = gate(-20.0f, -40.0f, 0.0f);
    // 0.001 is -60 dB, below both -20 dB thresholds, so both gates close; 200 blocks leave time
    // for the slow release to finish.
    std::vector<float> signal(200 * STEREO_BLOCK_SAMPLES, 0.001f);
    auto copy = signal;
    test::run_blocks(signal, [&](float* b) { noise_gate_process(closed, b, BLOCK_FRAMES, nullptr, 0); });
    test::run_blocks(copy, [&](float* b) { noise_gate_process(floored, b, BLOCK_FRAMES, nullptr, 0); });
    // Converted plainly, -60 dB would be a floor of 0.001. Ending under 1e-6 shows that this range
    // closes to full silence.
    EXPECT_LT(closed.gain, 1e-6f);
    EXPECT_NEAR(floored.gain, 0.01f, 1e-4f);
}

LimiterEffect limiter(float ceiling, float lookahead_ms, float release_ms = 50.0f) {
    // The ceiling is a linear factor here, not decibels. The look-ahead is a plain number because
    // it sizes the delay line, whereas the ceiling and release stay live cells.
    return make_limiter(new_param_cell(ceiling), new_param_cell(release_ms), new_param_cell(1.0f), lookahead_ms, 48000);
}

TEST(LimiterTest, BelowTheCeilingTheOutputIsTheInputDelayedByTheLookAhead) {
    auto fx = limiter(1.0f, 5.0f);
    auto signal = test::stereo_sine(440, 0.5, 4 * BLOCK_FRAMES);
    // Processing happens in place, so the input is copied first to compare against.
    const auto original = signal;
    test::run_blocks(signal, [&](float* b) { limiter_process(fx, b, BLOCK_FRAMES); });
    // For the first 240 frames, 5 ms at 48000 Hz, only the delay line's initial zeros come out.
    for (std::size_t i = 0; i < 240; ++i) ASSERT_EQ(signal[2 * i], 0.0f);
    for (std::size_t i = 240; i < 4 * BLOCK_FRAMES; ++i) ASSERT_EQ(signal[2 * i], original[2 * (i - 240)]) << i;
    EXPECT_EQ(fx.gain_reduction->load(), 1.0f);
}

TEST(LimiterTest, ALoneFullScalePeakLeavesAtTheCeiling) {
    auto fx = limiter(0.5f, 5.0f);
    std::vector<float> signal(2 * STEREO_BLOCK_SAMPLES, 0.0f);
    // The left sample of frame 100 leaves 240 frames later, at frame 340, where the checks below
    // look for it.
    signal[2 * 100] = 1.0f;
    test::run_blocks(signal, [&](float* b) { limiter_process(fx, b, BLOCK_FRAMES); });
    EXPECT_LE(std::fabs(signal[2 * 340]), 0.5f * 1.000001f);
    // The lower bound matters as well: without it, a limiter that muted the peak would pass.
    EXPECT_GE(std::fabs(signal[2 * 340]), 0.4999f);
}

TEST(LimiterTest, NeverExceedsTheCeilingOnFullScaleBursts) {
    for (const float release : {0.1f, 5.0f, 50.0f}) {
        // A look-ahead of 0 and a release of 0.1 ms are the hardest settings, with the least
        // warning of a peak and the quickest return of the gain.
        for (const float lookahead : {0.0f, 1.0f, 5.0f}) {
            auto fx = limiter(std::pow(10.0f, -1.0f / 20.0f), lookahead, release);
            const float ceiling = fx.ceiling->load();
            // Bursts of full-scale noise-like squares of varying length separated by quiet gaps.
            std::vector<float> signal(40 * STEREO_BLOCK_SAMPLES, 0.0f);
            unsigned seed = 1;
            for (std::size_t i = 0; i < signal.size() / 2; ++i) {
                // Unsigned arithmetic wraps by definition, so the fixed seed gives the same
                // sequence on every run.
                seed = seed * 1664525u + 1013904223u;
                // One segment in three is a burst. Segments last 97 frames at first and grow by 13
                // every 4096 frames, so the bursts fall at varying places within the blocks.
                const bool burst = (i / (97 + (i / 4096) * 13)) % 3 == 0;
                // Seven bits of the seed set a burst's magnitude between 0.5 and 0.5 + 127/256 =
                // 0.996, and another bit its sign; the gaps stay at 0.05, far under the ceiling.
                const float x = burst ? ((seed >> 16) % 2 ? 1.0f : -1.0f) * (0.5f + float((seed >> 8) % 128) / 256.0f) : 0.05f;
                signal[2 * i] = x;
                signal[2 * i + 1] = -x * 0.9f;
            }
            test::run_blocks(signal, [&](float* b) { limiter_process(fx, b, BLOCK_FRAMES); });
            float peak = 0;
            for (float x : signal) peak = std::max(peak, std::fabs(x));
            EXPECT_LE(peak, ceiling * 1.000001f) << "release " << release << " lookahead " << lookahead;
        }
    }
}

TEST(LimiterTest, SteadyToneAboveTheCeilingSettlesAtTheCeiling) {
    auto fx = limiter(0.5f, 5.0f);
    auto signal = square(1.0f, 10);
    test::run_blocks(signal, [&](float* b) { limiter_process(fx, b, BLOCK_FRAMES); });
    EXPECT_FLOAT_EQ(std::fabs(signal.back()), 0.5f);
    EXPECT_FLOAT_EQ(fx.gain_reduction->load(), 0.5f);
}

// The limiter written out plainly: a delay line of L frames and, for every frame, a scan of the last
// L + 1 frame peaks (the delay line and the frame leaving it).
class PlainLimiter {
public:
    // The look-ahead must be at least 1, as the write position is taken modulo it. The extra peak
    // slot keeps the frame now leaving the delay line in the scan.
    explicit PlainLimiter(std::size_t lookahead) : L_(lookahead), ring_(2 * lookahead), peaks_(lookahead + 1) {}

    float process(float c, float r, float* block, std::size_t frames) {
        float smallest = 1.0f;
        for (std::size_t i = 0; i < frames; ++i) {
            // The slot holds the frame written L_ frames ago, so it has to be read before the new
            // frame overwrites it.
            const float dl = ring_[2 * w_], dr = ring_[2 * w_ + 1];
            ring_[2 * w_] = block[2 * i];
            ring_[2 * w_ + 1] = block[2 * i + 1];
            w_ = (w_ + 1) % L_;
            const float al = std::fabs(block[2 * i]), ar = std::fabs(block[2 * i + 1]);
            const float peak = al > ar ? al : ar;
            // A NaN fails this comparison and is stored as 0, so it cannot stick in the gain.
            peaks_[pw_] = peak >= 0.0f ? peak : 0.0f;
            pw_ = (pw_ + 1) % peaks_.size();
            float p = 0.0f;
            for (const float q : peaks_) p = q > p ? q : p;
            // The division happens only when the peak exceeds the ceiling: 1.0 against 0.5 gives
            // 0.5, and silence never divides by zero.
            const float target = p > c ? c / p : 1.0f;
            // The gain drops to a lower target at once but rises by a fraction 1 - r of the
            // distance: from 0.5 towards 1 with r = 0.9, the next frame gets 0.55.
            gain_ = target < gain_ ? target : gain_ + (target - gain_) * (1.0f - r);
            block[2 * i] = dl * gain_;
            block[2 * i + 1] = dr * gain_;
            smallest = gain_ < smallest ? gain_ : smallest;
        }
        return smallest;
    }

private:
    // The two positions wrap at different lengths, L_ and L_ + 1, so they drift apart and one
    // cannot stand in for the other.
    std::size_t L_, w_ = 0, pw_ = 0;
    std::vector<float> ring_, peaks_;
    // The gain carries over between calls, so a release begun in one block continues in the next.
    float gain_ = 1.0f;
};

// Blocks under the ceiling take a quicker path than blocks that need limiting; through quiet stretches,
// bursts, releases that end inside a quiet block and a look-ahead longer than a block, the samples and the
// reported reduction are those of the plain limiter, bit for bit.
TEST(LimiterTest, QuietAndLoudBlocksGiveThePlainLimitersSamples) {
    for (const float release : {0.1f, 5.0f, 50.0f}) {
        for (const float lookahead : {0.0f, 5.0f, 21.3f, 30.0f}) {
            SCOPED_TRACE("release " + std::to_string(release) + " lookahead " + std::to_string(lookahead));
            auto fx = limiter(0.5f, lookahead, release);
            // Taking the frame count from the limiter itself gives both the same rounding and the
            // same minimum; 0 ms would otherwise make an empty ring.
            PlainLimiter plain(fx.lookahead_frames);
            // The coefficient is worked out in float because the comparison is bit for bit: a
            // last-digit difference here would spread through every release.
            const float r = std::exp(-1.0f / (48000.0f * release * 0.001f));
            constexpr std::size_t blocks = 24;
            std::vector<float> signal(blocks * STEREO_BLOCK_SAMPLES);
            unsigned seed = 5;
            for (std::size_t i = 0; i < signal.size(); ++i) {
                seed = seed * 1664525u + 1013904223u;
                const std::size_t block = i / STEREO_BLOCK_SAMPLES;
                // Loud blocks 3, 4, 9 and 17 (one peak near the end of block 9); the rest under the ceiling.
                const float amplitude = block == 3 || block == 4 || block == 17 ? 0.9f
                                        : block == 9 && i % STEREO_BLOCK_SAMPLES == 2000 ? 8.0f
                                                                                        : 0.45f;
                // Sixteen bits of the seed are mapped to [-1, 1), then scaled. At 0.45 no sample
                // can reach the ceiling of 0.5.
                signal[i] = (float((seed >> 8) & 0xffff) / 32768.0f - 1.0f) * amplitude;
            }
            auto want = signal;
            for (std::size_t b = 0; b < blocks; ++b) {
                limiter_process(fx, signal.data() + b * STEREO_BLOCK_SAMPLES, BLOCK_FRAMES);
                const float smallest = plain.process(0.5f, r, want.data() + b * STEREO_BLOCK_SAMPLES, BLOCK_FRAMES);
                // Both limiters carry state forward, so the test stops at the first block whose
                // reduction differs, since later ones would only repeat the error.
                ASSERT_EQ(fx.gain_reduction->load(), smallest) << "block " << b;
            }
            std::size_t differ = 0;
            // Differences are counted so that a failure gives one number instead of a message for
            // each sample.
            for (std::size_t i = 0; i < signal.size(); ++i) differ += signal[i] != want[i];
            EXPECT_EQ(differ, 0u);
        }
    }
}

TEST(LimiterTest, ACeilingAtTheFloorSilencesTheOutput) {
    auto fx = limiter(1e-6f, 5.0f);
    auto signal = square(1.0f, 3);
    test::run_blocks(signal, [&](float* b) { limiter_process(fx, b, BLOCK_FRAMES); });
    // The output is not exactly zero: full scale is held to the ceiling of 1e-6, or -120 dB, with
    // 1% allowed for rounding.
    EXPECT_LE(std::fabs(signal.back()), 1.01e-6f);
}

}  // namespace
}  // namespace tessel
