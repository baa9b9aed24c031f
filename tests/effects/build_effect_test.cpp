// Construction: shared live cells across instances and rebuilds, kind changes, registrations, plug-in placeholders.
#include "effects/build_effect.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "effects/apply_effect_params.h"
#include "effects/block.h"
#include "effects/process_effect_block.h"

namespace tessel {
namespace {

using nlohmann::json;

// The second build finds the cells the first left in the registry under the same id, so only the
// first reports new handles and a new bypass cell. A caller can use those two results to register
// each cell once.
TEST(BuildEffectTest, TwoBuildsOfOneNodeShareTheirCellsAndAnUpdateReachesBoth) {
    EffectHandleRegistry registry;
    BuiltEffect first = build_effect({GainData{0.0f, false}}, "g", 48000, false, true, 2, registry);
    BuiltEffect second = build_effect({GainData{0.0f, false}}, "g", 48000, false, true, 2, registry);
    EXPECT_TRUE(first.new_handles.has_value());
    EXPECT_FALSE(second.new_handles.has_value());
    EXPECT_TRUE(first.bypass_is_new);
    EXPECT_FALSE(second.bypass_is_new);
    EXPECT_EQ(first.bypass, second.bypass);
    // The update names only the registry and the node id, never an instance, so it reaches both
    // processors through the cell they share.
    apply_effect_params(registry, "g", read_effect_update(json{{"gainDb", -6}}));
    // This compares the cell pointers, not their values: two separate cells that both held 0.501
    // would fail here.
    EXPECT_EQ(std::get<GainEffect>(first.processor).gain, std::get<GainEffect>(second.processor).gain);
    EXPECT_NEAR(std::get<GainEffect>(second.processor).gain->load(), 0.501187f, 1e-5f);
}

TEST(BuildEffectTest, ARebuildKeepsTheLiveValueOverTheGraphDataAndStartsWithoutARamp) {
    EffectHandleRegistry registry;
    // The built effect is dropped at the end of this statement, so the value found by the later
    // rebuild can only have survived in the registry.
    build_effect({GainData{0.0f, false}}, "g", 48000, false, true, 2, registry);
    apply_effect_params(registry, "g", read_effect_update(json{{"gainDb", -6}}));
    // The graph data still says 0 dB, a factor of 1.0. Reading 10^(-6/20) = 0.501187 below proves
    // that the existing cell wins over the data passed in.
    BuiltEffect rebuilt = build_effect({GainData{0.0f, false}}, "g", 48000, false, true, 2, registry);
    const auto& gain = std::get<GainEffect>(rebuilt.processor);
    EXPECT_NEAR(gain.gain->load(), 0.501187f, 1e-5f);
    // The smoothed gain starts exactly on the cell's value. Starting from 1.0 instead would make
    // the first block after a rebuild glide down to 0.501.
    EXPECT_EQ(gain.current_gain, gain.gain->load());
}

TEST(BuildEffectTest, AKindChangeUnderOneIdGetsNewHandles) {
    EffectHandleRegistry registry;
    build_effect({GainData{0.0f, false}}, "n", 48000, false, true, 2, registry);
    // Same id, other kind: the registry already holds gain handles for "n", which a compressor
    // cannot use, so a match on the id alone is not enough for reuse.
    BuiltEffect comp = build_effect({CompressorData{-18, 3, 10, 100, 6, 0, false}}, "n", 48000, false, true, 2, registry);
    ASSERT_TRUE(comp.new_handles.has_value());
    EXPECT_TRUE(std::holds_alternative<CompressorHandles>(registry.param_handles.at("n")));
    ASSERT_TRUE(comp.gain_reduction.has_value());
    // The instance and the registry must hold the same cell, or a reader going through the
    // registry would watch one that the compressor never writes.
    EXPECT_EQ(comp.gain_reduction->gain_reduction, registry.gain_reduction.at("n"));
}

TEST(BuildEffectTest, EqKeepsTheEditorNumbersUnclamped) {
    EffectHandleRegistry registry;
    EqData eq{};
    // The cell keeps the editor's decibels as given, unlike the gain node's cell, which holds the
    // converted linear factor.
    eq.gains_db[0] = -18.0f;
    build_effect({eq}, "eq", 48000, false, true, 2, registry);
    EXPECT_EQ(std::get<EqHandles>(registry.param_handles.at("eq")).band_gains_db[0]->load(), -18.0f);
}

TEST(BuildEffectTest, ConstructionConstantsFollowTheSampleRate) {
    EffectHandleRegistry registry;
    // Each call rebuilds the same id in one registry, yet the look-ahead follows the data passed
    // each time. It is fixed at construction and is not one of the live values that a rebuild
    // preserves.
    auto limiter = [&](float lookahead) {
        return std::get<LimiterEffect>(
                   build_effect({LimiterData{-0.3f, lookahead, 50, false}}, "l", 48000, false, true, 2, registry).processor)
            .lookahead_frames;
    };
    // A look-ahead of 0 ms still gives 4 frames, so the delay line is never empty; 5 ms at 48000
    // Hz gives 5 * 48 = 240.
    EXPECT_EQ(limiter(0.0f), 4u);
    EXPECT_EQ(limiter(5.0f), 240u);
    auto lufs = build_effect({LufsMeterData{}}, "lufs", 44100, false, true, 2, registry);
    EXPECT_EQ(std::get<LufsMeterEffect>(lufs.processor).window_frames, 13200u);
    auto delay = build_effect({DelayData{250, 0.4f, 0.35f, false}}, "d", 48000, false, true, 2, registry);
    // The buffer is not cut to the node's initial time: 250 ms is only 12000 frames, or 24000
    // stereo samples.
    EXPECT_EQ(std::get<DelayEffect>(delay.processor).buffer.size(), 192000u);
    auto declick = build_effect({DeclickData{0.5f, 2, false}}, "dc", 48000, false, true, 2, registry);
    const auto& dc = std::get<DeclickEffect>(declick.processor);
    // 240 frames are 5 ms at 48000 Hz. The other figures move with the window: the ring is 15
    // longer, the output delay 7 longer, and the warm-up twice as long.
    EXPECT_EQ(dc.window, 240u);
    EXPECT_EQ(dc.ring_length, 255u);
    EXPECT_EQ(dc.output_delay, 247u);
    EXPECT_EQ(dc.warm_up, 480u);
    auto slow = build_effect({DeclickData{0.5f, 2, false}}, "dc2", 200, false, true, 2, registry);
    // At 200 Hz, 5 ms would be a single frame, so the result of 2 shows a lower bound on the
    // window.
    EXPECT_EQ(std::get<DeclickEffect>(slow.processor).window, 2u);
    auto reverb = build_effect({ReverbData{0.5f, 0.5f, 1, 0.33f, false}}, "r", 48000, false, true, 2, registry);
    EXPECT_EQ(std::get<ReverbEffect>(reverb.processor).combs[0][0].line.size(), 1214u);
}

TEST(BuildEffectTest, TapsAreRegisteredOnceAndReused) {
    EffectHandleRegistry registry;
    auto first = build_effect({SpectrumData{}}, "s", 48000, false, true, 2, registry);
    auto second = build_effect({SpectrumData{}}, "s", 48000, false, true, 2, registry);
    ASSERT_TRUE(first.scope);
    // An empty scope means that nothing new needs registering, not that the tap is missing: the
    // second processor still holds the first one's tap.
    EXPECT_FALSE(second.scope);
    EXPECT_EQ(first.scope->ring->capacity_frames, 4096u);
    EXPECT_EQ(std::get<ScopeTapEffect>(second.processor).tap, first.scope);
    auto meter = build_effect({LevelMeterData{}}, "m", 48000, false, true, 6, registry);
    ASSERT_TRUE(meter.level_meter);
    EXPECT_FALSE(meter.bypass->load());
    auto lufs = build_effect({LufsMeterData{}}, "l", 48000, false, true, 2, registry);
    ASSERT_TRUE(lufs.loudness);
    // These are the readings before any audio has been processed. The clip count is read with
    // load_count, as an integer rather than a float.
    EXPECT_EQ(lufs.loudness->cells[LoudnessCells::Integrated]->load(), -120.0f);
    EXPECT_EQ(lufs.loudness->cells[LoudnessCells::Correlation]->load(), 1.0f);
    EXPECT_EQ(lufs.loudness->cells[LoudnessCells::Clips]->load_count(), 0u);
}

TEST(BuildEffectTest, SixChannelCompressorInstancesShareOneGainReductionCell) {
    EffectHandleRegistry registry;
    auto a = build_effect({CompressorData{-18, 3, 10, 100, 6, 0, false}}, "c", 48000, false, true, 6, registry);
    // The id alone decides the sharing: this instance differs in channel count and in one flag,
    // but still gets the cells of the first.
    auto b = build_effect({CompressorData{-18, 3, 10, 100, 6, 0, false}}, "c", 48000, false, false, 2, registry);
    EXPECT_EQ(a.gain_reduction->gain_reduction, b.gain_reduction->gain_reduction);
    EXPECT_EQ(std::get<CompressorEffect>(a.processor).ratio, std::get<CompressorEffect>(b.processor).ratio);
}

TEST(BuildEffectTest, PluginNodesWithoutPathPassThroughAndWithoutFormatAreSilent) {
    log::set_console(false);
    // The log outlives a single test, so it is emptied here for the exact entry counts below to
    // hold.
    log::clear_logs();
    EffectHandleRegistry registry;
    EffectSettings::Plugin empty;
    empty.node_id = "p";
    auto pass = build_effect({empty}, "p", 48000, false, true, 2, registry);
    std::vector<float> block(STEREO_BLOCK_SAMPLES, 0.5f);
    process_effect_block(pass.processor, block.data(), block.size());
    EXPECT_EQ(block[100], 0.5f);
    EXPECT_TRUE(log::get_logs().empty());

    EffectSettings::Plugin no_format = empty;
    no_format.path = "/opt/plugins/x.clap";
    auto silent = build_effect({no_format}, "p", 48000, false, true, 2, registry);
    // The block still holds the 0.5 that the pass-through left in it, so the zero below is the
    // placeholder's own work.
    for (int i = 0; i < 2; ++i) process_effect_block(silent.processor, block.data(), block.size());
    EXPECT_EQ(block[100], 0.0f);
    const auto logs = log::get_logs();
    // One entry after one build and two processed blocks: the message is not repeated for each
    // block.
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].message.find("plugin node has no format"), std::string::npos);

    EffectSettings::Plugin unloadable = no_format;
    unloadable.format = PluginFormat::Clap;
    auto failed = build_effect({unloadable}, "p", 48000, false, true, 2, registry);
    // The silent placeholder zeroed the block, so it is refilled; otherwise the check for silence
    // would pass without the plug-in node doing anything.
    block.assign(STEREO_BLOCK_SAMPLES, 0.5f);
    for (int i = 0; i < 2; ++i) process_effect_block(failed.processor, block.data(), block.size());
    EXPECT_EQ(block[100], 0.0f);
    EXPECT_NE(log::get_logs().back().message.find("plugin failed to load"), std::string::npos);
}

}  // namespace
}  // namespace tessel
