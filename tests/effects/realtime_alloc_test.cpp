// Every effect's per-block path, built as the plan builder builds it, runs without a single heap allocation.
#include <gtest/gtest.h>

#include <vector>

#include "core/log.h"
#include "effects/block.h"
#include "effects/build_effect.h"
#include "effects/lufs_meter.h"
#include "effects/process_effect_block.h"
#include "support/alloc_counter.h"

namespace tessel {
namespace {

// Builds effects from a list of settings, feeds them noise and counts heap allocations made during
// the processing calls alone. run_without_allocating takes each entry through build_effect and
// process_effect_block; a second test drives the loudness meter directly for longer and with other
// channel counts. Building may allocate, since it happens outside the counted scope. An effect
// kind is covered only if it has an entry here.
std::vector<EffectSettings> every_kind() {
    EqData eq{};
    eq.gains_db = {3, -3, 0, 6, 0, -6, 0, 2, 0, -2};
    return {
        {GainData{-6, false}},
        {MuteData{true, false}},
        {ChannelBalanceData{-3, 0, false}},
        {SaturatorData{-6, 6, false}},
        {eq},
        {LevelMeterData{}},
        {LufsMeterData{}},
        {WaveformData{}},
        {SpectrumData{}},
        {LimiterData{-0.3f, 5, 50, false}},
        {LimiterData{-12.0f, 5, 50, false}},  // limits this noise: the frame-by-frame path
        {CompressorData{-18, 3, 10, 100, 6, 0, false}},
        {NoiseGateData{-40, -40, 1, 50, 200, false}},
        {DelayData{250, 0.4f, 0.35f, false}},
        {ReverbData{0.5f, 0.5f, 1, 0.33f, false}},
        {NoiseSuppressorData{100, 0.02f, -10, 30, 20, false}},
        {DeclickData{0.5f, 2, false}},
        {DeEsserData{6500, -30, 4, false}},
    };
}

void run_without_allocating(std::uint32_t rate, bool offload) {
    // Declared before the effects, so it is destroyed after each of them.
    EffectHandleRegistry registry;
    std::vector<float> block(STEREO_BLOCK_SAMPLES), sidechain(STEREO_BLOCK_SAMPLES, 0.1f);
    const auto kinds = every_kind();
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        BuiltEffect built = build_effect(kinds[k], "n" + std::to_string(k), rate, offload, true, 2, registry);
        unsigned seed = 1;
        std::uint64_t allocations = 0;
        // Sixty blocks of 1024 frames are 1.28 s at 48 kHz.
        for (int b = 0; b < 60; ++b) {
            for (auto& x : block) {
                seed = seed * 1664525u + 1013904223u;
                // Gives values from -0.5 up to just under 0.5, a peak near -6 dBFS: above the -12
                // dB limiter's ceiling and below the -0.3 dB one's.
                x = static_cast<float>((seed >> 9) & 0xffff) / 65536.0f - 0.5f;
            }
            // Opened after the noise is written and read right after the call, so only the
            // effect's own work is counted.
            test::AllocationScope scope;
            process_effect_block(built.processor, block.data(), block.size(), sidechain.data(), sidechain.size());
            allocations += scope.count();
        }
        // The number printed is the entry's position in every_kind().
        EXPECT_EQ(allocations, 0u) << "effect " << k << " at " << rate << " Hz" << (offload ? " offloaded" : "");
    }
}

TEST(RealtimeAllocationTest, NoEffectAllocatesPerBlock) {
    log::set_console(false);
    run_without_allocating(48000, false);
    run_without_allocating(44100, false);
    run_without_allocating(48000, true);
}

// The loudness meter's reads of integrated loudness (every second) and its range blocks (from 3 s on)
// come later than the loop above reaches; mono and four-channel blocks take its other two feeds.
TEST(RealtimeAllocationTest, TheLoudnessMeterAllocatesNothingOverSecondsOfMonoStereoAndWideBlocks) {
    for (std::size_t channels : {1u, 2u, 4u}) {
        auto fx = make_lufs_meter(new_loudness_cells("lufs"), 48000);
        std::vector<float> block(channels * BLOCK_FRAMES);
        unsigned seed = 7;
        std::uint64_t allocations = 0;
        // 240000 / 1024 gives 234 blocks, just under 5 s and well past the 3 s mark.
        for (int b = 0; b < 5 * 48000 / 1024; ++b) {
            for (auto& x : block) {
                seed = seed * 1664525u + 1013904223u;
                x = static_cast<float>((seed >> 9) & 0xffff) / 65536.0f - 0.5f;
            }
            test::AllocationScope scope;
            lufs_meter_process(fx, block.data(), block.size(), BLOCK_FRAMES);
            allocations += scope.count();
        }
        EXPECT_EQ(allocations, 0u) << channels << " channels";
        // A range cannot be negative, so a real reading passes. These two checks show that the
        // meter published its figures; one that skipped that work would also count zero
        // allocations.
        EXPECT_GT(fx.cells->cells[LoudnessCells::Lra]->load(), -1.0f);
        EXPECT_GT(fx.cells->cells[LoudnessCells::Integrated]->load(), -120.0f) << channels << " channels";
    }
}

}  // namespace
}  // namespace tessel
