// Gain ramps, mute fades, channel balance and the saturator curve, sample by sample.
#include <gtest/gtest.h>

#include <vector>

#include "effects/block.h"
#include "effects/channel_balance.h"
#include "effects/gain.h"
#include "effects/mute.h"
#include "effects/saturator.h"

namespace tessel {
namespace {

// Feeds single stereo blocks to gain, mute, channel balance and saturator code and compares
// samples with figures worked out by hand. Each test builds an effect from its cells and processes
// a buffer in place. The gain and mute tests process several blocks with one effect, because the
// level reached by one block is where the next one starts. With an input of ones, an output sample
// is the gain applied to it.
std::vector<float> ones() { return std::vector<float>(STEREO_BLOCK_SAMPLES, 1.0f); }

TEST(GainTest, RampsFromThePreviousGainToTheTargetOverOneBlock) {
    GainEffect fx{new_param_cell(0.0f), 1.0f};
    auto block = ones();
    gain_process(fx, block.data());
    // The first of 1024 equal steps already applies to frame 0, and both channels of a frame share
    // a gain. Frame 511 has taken 512 steps, hence 0.5, and frame 1023 lands on 0.
    EXPECT_FLOAT_EQ(block[0], 1.0f - 1.0f / 1024.0f);
    EXPECT_FLOAT_EQ(block[1], block[0]);
    EXPECT_NEAR(block[2 * 511], 0.5f, 1e-3f);
    EXPECT_NEAR(block[2 * 1023], 0.0f, 1e-6f);
    EXPECT_EQ(fx.current_gain, 0.0f);
    block = ones();
    gain_process(fx, block.data());
    for (float x : block) ASSERT_EQ(x, 0.0f);
}

TEST(GainTest, ATinyDifferenceIsAPlainMultiplyByTheTarget) {
    GainEffect fx{new_param_cell(0.5f), 0.50000003f};
    auto block = ones();
    gain_process(fx, block.data());
    // Exact equality rules out a ramp here: its first samples would still carry the start gain's
    // last bit.
    for (float x : block) ASSERT_EQ(x, 0.5f);
}

TEST(MuteTest, FadesOutOverOneBlockThenWritesSilenceAndFadesBackIn) {
    MuteEffect fx{new_flag_cell(false), 1.0f};
    std::vector<float> block(STEREO_BLOCK_SAMPLES);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.25f + 0.0001f * static_cast<float>(i);
    auto original = block;
    mute_process(fx, block.data());
    EXPECT_EQ(block, original);  // open and unmuted: bit-identical

    fx.muted->store(true);
    block = ones();
    mute_process(fx, block.data());
    EXPECT_FLOAT_EQ(block[0], 1.0f - 1.0f / 1024.0f);
    EXPECT_NEAR(block[2 * 1023], 0.0f, 1e-6f);
    block = ones();
    mute_process(fx, block.data());
    for (float x : block) ASSERT_EQ(x, 0.0f);

    fx.muted->store(false);
    block = ones();
    mute_process(fx, block.data());
    EXPECT_FLOAT_EQ(block[0], 1.0f / 1024.0f);
    EXPECT_NEAR(block[2 * 1023], 1.0f, 1e-5f);
    block = original;
    mute_process(fx, block.data());
    // Once the fade has ended, the path is bit-identical again; a gain merely close to 1 would
    // fail here.
    EXPECT_EQ(block, original);
}

TEST(ChannelBalanceTest, AppliesEachGainFromTheFirstFrame) {
    ChannelBalanceEffect fx{new_param_cell(1.0f), new_param_cell(0.0f)};
    auto block = ones();
    channel_balance_process(fx, block.data());
    for (std::size_t k = 0; k < BLOCK_FRAMES; ++k) {
        ASSERT_EQ(block[2 * k], 1.0f);
        ASSERT_EQ(block[2 * k + 1], 0.0f);
    }
}

TEST(SaturatorTest, FollowsThePadeCurveAndNeverLeavesTheCeiling) {
    struct Case {
        float ceiling, drive, in, out;
    };
    // The figures fit x(27 + x²) / (27 + 9x²), with x = drive × in / ceiling, scaled by the
    // ceiling and held at ±1 beyond |x| = 3. For in 1 that is 28/36; for in 1.5 under ceiling 0.5,
    // x is 3 and the output 0.5.
    const Case cases[] = {
        {1.0f, 1.0f, 1.0f, 28.0f / 36.0f}, {1.0f, 1.0f, 3.0f, 1.0f}, {1.0f, 1.0f, 7.0f, 1.0f},
        {1.0f, 1.0f, -5.0f, -1.0f},        {0.5f, 1.0f, 1.5f, 0.5f}, {1.0f, 1.0f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SaturatorEffect fx{new_param_cell(c.ceiling), new_param_cell(c.drive)};
        std::vector<float> block(STEREO_BLOCK_SAMPLES, c.in);
        saturator_process(fx, block.data());
        EXPECT_FLOAT_EQ(block[0], c.out) << "in " << c.in << " ceiling " << c.ceiling;
    }
    // Small inputs pass with the drive as their gain.
    SaturatorEffect fx{new_param_cell(1.0f), new_param_cell(2.0f)};
    std::vector<float> block(STEREO_BLOCK_SAMPLES, 1e-4f);
    saturator_process(fx, block.data());
    EXPECT_NEAR(block[0], 2e-4f, 1e-9f);
}

}  // namespace
}  // namespace tessel
