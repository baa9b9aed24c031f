// Delay glide and limits, reverb mix and width, declick repair and its output delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "effects/declick.h"
#include "effects/delay.h"
#include "effects/reverb.h"
#include "signals.h"

namespace tessel {
namespace {

DelayEffect delay(float time_ms, float feedback, float mix) {
    return make_delay(new_param_cell(time_ms), new_param_cell(feedback), new_param_cell(mix), 48000);
}

TEST(DelayTest, GlidesToANewTimeOverAFewBlocks) {
    auto fx = delay(250, 0.4f, 0.35f);
    EXPECT_EQ(fx.delay_frames, 12000.0f);
    std::vector<float> block(STEREO_BLOCK_SAMPLES, 0.0f);
    fx.time_ms->store(500);
    delay_process(fx, block.data(), BLOCK_FRAMES);
    EXPECT_NEAR(fx.delay_frames, 12000 + 12000 * (1 - std::exp(-1024.0 / 480.0)), 0.5);
    EXPECT_NEAR(fx.delay_frames, 22579, 1.0);
    for (int i = 0; i < 10; ++i) delay_process(fx, block.data(), BLOCK_FRAMES);
    EXPECT_NEAR(fx.delay_frames, 24000, 1.0);
}

TEST(DelayTest, MixOneGivesOnlyTheEchoAtTheDelayTimeAndMixZeroTheInput) {
    auto wet = delay(10, 0.0f, 1.0f);  // 480 frames
    std::vector<float> signal(2 * STEREO_BLOCK_SAMPLES, 0.0f);
    signal[2 * 5] = 1.0f;
    signal[2 * 5 + 1] = -0.5f;
    auto dry = signal;
    test::run_blocks(signal, [&](float* b) { delay_process(wet, b, BLOCK_FRAMES); });
    EXPECT_EQ(signal[2 * 5], 0.0f);
    EXPECT_EQ(signal[2 * 485], 1.0f);
    EXPECT_EQ(signal[2 * 485 + 1], -0.5f);
    auto none = delay(10, 0.5f, 0.0f);
    auto original = dry;
    test::run_blocks(dry, [&](float* b) { delay_process(none, b, BLOCK_FRAMES); });
    EXPECT_EQ(dry, original);
}

TEST(DelayTest, TimesAndFeedbackStayInsideTheLine) {
    auto fx = delay(0, 1.0f, 1.0f);
    std::vector<float> block(STEREO_BLOCK_SAMPLES, 0.0f);
    delay_process(fx, block.data(), BLOCK_FRAMES);
    EXPECT_NEAR(fx.delay_frames, 48.0f, 0.01f);  // 0 ms counts as 1 ms
    fx.time_ms->store(5000);
    for (int i = 0; i < 40; ++i) delay_process(fx, block.data(), BLOCK_FRAMES);
    EXPECT_NEAR(fx.delay_frames, 96000.0f, 1.0f);  // 2 s, the line's length
    // Feedback 1.0 is held to 0.95: an impulse's echoes decay.
    auto echo = delay(10, 1.0f, 1.0f);
    std::vector<float> signal(40 * STEREO_BLOCK_SAMPLES, 0.0f);
    signal[0] = 1.0f;
    test::run_blocks(signal, [&](float* b) { delay_process(echo, b, BLOCK_FRAMES); });
    EXPECT_NEAR(signal[2 * 480], 1.0f, 1e-6f);
    EXPECT_NEAR(signal[2 * 960], 0.95f, 1e-6f);
    EXPECT_LT(test::channel_peak(signal, 0, 30 * BLOCK_FRAMES, 10 * BLOCK_FRAMES), 0.1f);
}

ReverbEffect reverb(float room, float damping, float width, float mix) {
    ReverbEffect fx;
    init_effect_state(fx, new_param_cell(room), new_param_cell(damping), new_param_cell(width), new_param_cell(mix),
                      48000);
    return fx;
}

TEST(ReverbTest, MixZeroIsExactlyTheInput) {
    auto fx = reverb(0.5f, 0.5f, 1.0f, 0.0f);
    auto signal = test::stereo_sine(440, 0.5, 8 * BLOCK_FRAMES);
    const auto original = signal;
    test::run_blocks(signal, [&](float* b) { reverb_process(fx, b, BLOCK_FRAMES); });
    EXPECT_EQ(signal, original);
}

TEST(ReverbTest, WidthControlsTheCrossMixAndTheTailDecays) {
    // Left-only impulse: with width 1 the right output holds only the right wet channel (fed by the mono sum).
    auto run = [](float width) {
        auto fx = reverb(0.5f, 0.5f, width, 1.0f);
        std::vector<float> signal(8 * STEREO_BLOCK_SAMPLES, 0.0f);
        signal[0] = 1.0f;
        test::run_blocks(signal, [&](float* b) { reverb_process(fx, b, BLOCK_FRAMES); });
        return signal;
    };
    const auto wide = run(1.0f);
    const auto narrow = run(0.0f);
    // Width 0: both outputs get half of both wet channels, so they are identical.
    for (std::size_t i = 0; i < narrow.size(); i += 2) ASSERT_FLOAT_EQ(narrow[i], narrow[i + 1]);
    bool differs = false;
    for (std::size_t i = 0; i < wide.size(); i += 2) differs |= wide[i] != wide[i + 1];
    EXPECT_TRUE(differs);
    // Nothing comes out before the shortest comb (1214 samples at 48 kHz) has gone round once.
    EXPECT_EQ(test::channel_peak(wide, 0, 0, 1214), 0.0f);
    EXPECT_GT(test::channel_peak(wide, 0, 1214, 2000), 0.0f);
    // Room size 1: comb feedback 0.98, so the tail still rings after a second; room 0 (0.7) is gone by then.
    auto long_tail = reverb(1.0f, 0.0f, 1.0f, 1.0f);
    auto short_tail = reverb(0.0f, 0.0f, 1.0f, 1.0f);
    std::vector<float> a(60 * STEREO_BLOCK_SAMPLES, 0.0f), b;
    a[0] = 1.0f;
    b = a;
    test::run_blocks(a, [&](float* x) { reverb_process(long_tail, x, BLOCK_FRAMES); });
    test::run_blocks(b, [&](float* x) { reverb_process(short_tail, x, BLOCK_FRAMES); });
    EXPECT_GT(test::channel_peak(a, 0, 50 * BLOCK_FRAMES, 10 * BLOCK_FRAMES),
              100 * test::channel_peak(b, 0, 50 * BLOCK_FRAMES, 10 * BLOCK_FRAMES));
}

DeclickEffect declick(float sensitivity, float max_width_ms) {
    return make_declick(new_param_cell(sensitivity), new_param_cell(max_width_ms), 48000);
}

std::vector<float> quiet_noise(std::size_t frames, unsigned seed = 3) {
    std::vector<float> out(2 * frames);
    for (auto& x : out) {
        seed = seed * 1664525u + 1013904223u;
        x = (static_cast<float>((seed >> 9) & 0xffff) / 65536.0f - 0.5f) * 0.002f;
    }
    return out;
}

TEST(DeclickTest, ASpikeInNoiseIsRepairedAndEverythingElseComesOutUnchangedAndLate) {
    const std::size_t frames = 8 * BLOCK_FRAMES;
    auto signal = quiet_noise(frames);
    const std::size_t spike = 3000;
    signal[2 * spike] = 0.9f;
    const auto original = signal;
    auto fx = declick(0.5f, 2.0f);
    test::run_blocks(signal, [&](float* b) { declick_process(fx, b, BLOCK_FRAMES); });
    for (std::size_t i = 0; i < 247; ++i) ASSERT_EQ(signal[2 * i], 0.0f);
    // The spike and the frames the detector's low-pass smears it over (well under a millisecond) become a
    // smooth curve between the good neighbours; everything else is bit-exact, 247 frames late.
    std::size_t first_changed = frames, last_changed = 0;
    for (std::size_t i = 247; i < frames; ++i) {
        for (std::size_t c = 0; c < 2; ++c) {
            if (signal[2 * i + c] != original[2 * (i - 247) + c]) {
                first_changed = std::min(first_changed, i - 247);
                last_changed = std::max(last_changed, i - 247);
                EXPECT_EQ(c, 0u);
            }
        }
    }
    EXPECT_EQ(first_changed, spike);
    EXPECT_LT(last_changed - first_changed, 48u);
    for (std::size_t i = first_changed; i <= last_changed; ++i) EXPECT_LT(std::fabs(signal[2 * (i + 247)]), 0.01f);
}

TEST(DeclickTest, SensitivitySetsTheTriggerRatio) {
    // A step of moderate size: caught at sensitivity 1 (3 x the average) but not at 0 (10 x).
    auto run = [](float sensitivity) {
        auto signal = quiet_noise(4 * BLOCK_FRAMES, 11);
        signal[2 * 2000] += 0.004f;
        const auto original = signal;
        auto fx = declick(sensitivity, 2.0f);
        test::run_blocks(signal, [&](float* b) { declick_process(fx, b, BLOCK_FRAMES); });
        return signal[2 * (2000 + 247)] != original[2 * 2000];
    };
    EXPECT_TRUE(run(1.0f));
    EXPECT_FALSE(run(0.0f));
}

TEST(DeclickTest, AClickLongerThanTheWidthLimitIsRepairedUpToTheLimit) {
    auto signal = quiet_noise(4 * BLOCK_FRAMES, 5);
    // A loud burst of 100 frames, longer than the 0.3 ms (14 frame) limit.
    for (std::size_t i = 2000; i < 2100; ++i) signal[2 * i] = (i % 2 ? 0.8f : -0.8f);
    const auto original = signal;
    auto fx = declick(0.5f, 0.3f);
    test::run_blocks(signal, [&](float* b) { declick_process(fx, b, BLOCK_FRAMES); });
    // With a limit of 14 frames the click is closed at frame 2013: frames 2000..2011 become the Catmull-Rom
    // curve from frame 1999 to 2012 (outer points 1998 and 2013); 2012 and 2013 stay; detection starts again.
    auto x = [&](std::size_t j) { return original[2 * j]; };
    const float p0 = x(1998), p1 = x(1999), p2 = x(2012), p3 = x(2013);
    for (std::size_t j = 2000; j <= 2011; ++j) {
        const float t = static_cast<float>(j - 1999) / 13.0f;
        const float expected = 0.5f * (2.0f * p1 + (p2 - p0) * t + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * t * t +
                                       (3.0f * p1 - p0 - 3.0f * p2 + p3) * t * t * t);
        EXPECT_FLOAT_EQ(signal[2 * (j + 247)], expected) << j;
    }
    EXPECT_EQ(signal[2 * (2012 + 247)], x(2012));
    EXPECT_EQ(signal[2 * (2013 + 247)], x(2013));
}

}  // namespace
}  // namespace tessel
