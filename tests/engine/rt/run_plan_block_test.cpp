// Block execution: counters, trim and starvation arithmetic, pause and seek, edge and feed rules,
// node processing per channel pair, ring sinks, and no allocation after the first block.
#include "engine/rt/run_plan_block.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/health_counters.h"
#include "effects/param_cell.h"
#include "engine/rt/mix_into.h"
#include "engine/plan/resolve_plan_indices.h"
#include "engine/plan/ring_source_builder.h"
#include "engine/test_effect.h"
#include "support/alloc_counter.h"

namespace tessel {
namespace {

using test::TestEffect;
using test::TestEffectLog;

// The test keeps the writing end of the ring and fills it before each block. The source itself is
// named by its position in plan.steps, which stays right when more steps are added after it.
struct SourceUnderTest {
    SampleRingProducer producer;
    std::size_t index;
};

// Adds a ring source over a new ring to `plan`; the producer is returned for the test to fill.
SourceUnderTest add_ring_source(ProcessingPlan& plan, std::size_t channels, std::uint32_t source_rate = 48000,
                                bool trimming = false, std::vector<std::string> named = {},
                                std::size_t ring_capacity = 96000) {
    // Capacity is in samples, not frames: the default of 96,000 is one second of stereo at 48 kHz,
    // and the three-channel test passes 3 * 48,000 for the same second.
    auto [prod, cons] = new_sample_ring(ring_capacity);
    RingSourceSettings st;
    st.label = "src";
    st.ring = std::move(cons);
    st.source_rate = source_rate;
    // The output rate comes from the plan, so the plan's sample rate must be set before a source
    // is added. A source_rate that differs from it makes the source convert.
    st.output_rate = plan.sample_rate;
    st.channels = channels;
    st.trimming = trimming;
    st.named_outputs = std::move(named);
    auto source = build_ring_source(std::move(st));
    // EXPECT and not ASSERT: the ASSERT macros leave the function with a plain return, which does
    // not compile in a function that returns a value.
    EXPECT_TRUE(source.has_value());
    plan.steps.emplace_back(std::move(*source));
    // The index is taken after the step was appended, so size() - 1 is the source just added.
    return {std::move(prod), plan.steps.size() - 1};
}

ProcessingPlan new_plan(std::uint32_t rate = 48000) {
    ProcessingPlan plan;
    plan.sample_rate = rate;
    return plan;
}

// std::get throws if step i is of another kind. The reference points into plan.steps, so the tests
// take it once all steps are in the plan.
RingSource& ring_source(ProcessingPlan& plan, std::size_t i) { return std::get<RingSource>(plan.steps[i]); }

// The buffer holds `channels` interleaved channels for one block, while both scratch buffers are
// stereo whatever the node's width, because processors work on one channel pair at a time. The
// bypass cell exists and starts off; a test that needs a node without one sets it to null
// afterwards.
NodeStep make_node(std::size_t channels, std::vector<NodeProcessorPtr> processors, bool whole = false) {
    NodeStep n;
    n.processors = std::move(processors);
    n.buffer.assign(channels * BLOCK_FRAMES, 0.0f);
    n.scratch.assign(2 * BLOCK_FRAMES, 0.0f);
    n.sidechain_scratch.assign(2 * BLOCK_FRAMES, 0.0f);
    n.whole_buffer = whole;
    n.bypass = new_flag_cell(false);
    return n;
}

// Each sample is one more than the one before, so a skipped, repeated or shifted sample shows up
// as a wrong value and not only as a wrong count.
std::vector<float> ramp(std::size_t n, float start = 0.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + float(i);
    return v;
}

std::uint64_t get(const SharedCounter& c) { return c->load(); }

TEST(RunPlanBlock, EmptyPlanGivesSilenceAndCountsBlocks) {
    auto plan = new_plan();
    // Filled with ones beforehand, so the zeros expected below prove that the block overwrote the
    // buffer even though no step and no feed wrote to it.
    std::vector<float> out(2048, 1.0f);
    run_plan_block(plan, out.data(), out.size());
    run_plan_block(plan, out.data(), out.size());
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 2048);
    EXPECT_EQ(get(plan.block_counter), 2u);
}

// Nothing is written to the ring, so the whole block is missing: 1,024 frames of two channels,
// 2,048 samples. How long ago the source last got data decides which of the two counters takes
// them, and the other must stay at zero. The output is silence in both cases.
TEST(RunPlanBlock, DryRingIsAnXrunUntil150msThenAStall) {
    for (auto [ago, xrun, stalled] : {std::tuple{100, 2048u, 0u}, std::tuple{200, 0u, 2048u}}) {
        auto plan = new_plan();
        auto src = add_ring_source(plan, 2);
        // The time of the last read is moved into the past instead of sleeping. The 100 ms case
        // leaves about 50 ms before the limit for the block to run, and the 200 ms case is well
        // past it.
        ring_source(plan, src.index).last_read = std::chrono::steady_clock::now() - std::chrono::milliseconds(ago);
        std::vector<float> out(2048);
        run_plan_block(plan, out.data(), out.size());
        EXPECT_EQ(get(ring_source(plan, src.index).xrun_samples), xrun) << ago;
        EXPECT_EQ(get(ring_source(plan, src.index).stalled_samples), stalled) << ago;
        EXPECT_EQ(std::count(ring_source(plan, src.index).output.begin(), ring_source(plan, src.index).output.end(),
                             0.0f),
                  2048);
    }
}

// The ring holds 10,000 samples, more than four blocks of 2,048 (8,192), so the block starts with
// a trim. Frames 0 to 31 fade out while frames 96 to 127 fade in over them, and frames 32 to 95
// are never heard. Output then goes on at frame 128.
TEST(RunPlanBlock, TrimDropsBacklogBehindACrossfade) {
    auto plan = new_plan();
    auto src = add_ring_source(plan, 2, 48000, true);
    // Frame f holds (f, -f) so the crossfade can be checked per frame.
    std::vector<float> data(10000);
    for (std::size_t f = 0; f < 5000; ++f) {
        data[2 * f] = float(f);
        data[2 * f + 1] = -float(f);
    }
    ASSERT_EQ(src.producer.write(data.data(), data.size()), 10000u);
    // The health counters are shared by the whole process and other tests raise them too, so only
    // the difference across this block is checked.
    const auto trim_before = pipeline_health.SOURCE_TRIM_DROPPED_SAMPLES.load();
    std::vector<float> out(2048);
    run_plan_block(plan, out.data(), out.size());
    auto& s = ring_source(plan, src.index);
    EXPECT_EQ(s.trim_target, 2048u);
    // The trim reads 128 frames and gives out 32, a net loss of 96 frames or 192 samples. One
    // block does not bring the ring down to its target: 10,000 - 256 - 1,984 leaves 7,760 samples,
    // still above 2,048.
    EXPECT_EQ(get(s.trimmed_samples), 192u);
    EXPECT_EQ(pipeline_health.SOURCE_TRIM_DROPPED_SAMPLES.load() - trim_before, 192u);
    // 256 for the trim (32 old + 128 dropped + 32 new frames' worth), 1984 more to fill the block.
    EXPECT_EQ(get(s.consumed_samples), 256u + 1984u);
    EXPECT_EQ(get(s.ring_level), 10000u - 256u - 1984u);
    // Frame 0 is all old (frame 0), frame 31 all new (frame 32 + 64 + 31 = 127), then frame 128 follows.
    EXPECT_FLOAT_EQ(s.output[0], 0.0f);
    EXPECT_FLOAT_EQ(s.output[2 * 31], 127.0f);
    EXPECT_FLOAT_EQ(s.output[2 * 31 + 1], -127.0f);
    // The fade is linear with weight k / 31, which is exactly 0 at frame 0 and 1 at frame 31. At k
    // = 16 the new side is frame 96 + 16 = 112 and the old side frame 16, which gives about 65.55.
    EXPECT_FLOAT_EQ(s.output[2 * 16], (16.0f / 31.0f) * 112.0f + (1.0f - 16.0f / 31.0f) * 16.0f);
    EXPECT_FLOAT_EQ(s.output[2 * 32], 128.0f);
}

// A cut of a 48 kHz node read by a 192 kHz output needs 256 frames a block, but its producer writes 1,024 at a
// time: measured against one block's need, every block it is fed would be over four times that and trimmed.
TEST(RunPlanBlock, AnUpsamplingCutIsNotTrimmedForItsProducersBlocks) {
    // At 192 kHz a block takes 1,024 / 4 = 256 source frames, or 512 samples. Four times that is
    // 2,048 samples, which is just what the producer delivers in one write.
    auto plan = new_plan(192000);
    auto [prod, cons] = new_sample_ring(8192);
    RingSourceSettings st;
    st.label = "cut:g";
    st.ring = std::move(cons);
    st.source_rate = 48000;
    st.output_rate = 192000;
    st.channels = 2;
    st.cut = true;
    st.trimming = true;
    auto source = build_ring_source(std::move(st));
    ASSERT_TRUE(source);
    plan.steps.emplace_back(std::move(*source));
    std::vector<float> produced(2048, 0.25f), out(2048);
    // This extra block is a lead that stays in the ring, because the writes in the loop only
    // replace what is read: 2,048 samples every four blocks of 512. Right after a write the ring
    // holds about 4,096 samples, eight blocks' need, and that still must not count as backlog.
    prod.write(produced.data(), produced.size());
    for (int block = 0; block < 64; ++block) {
        if (block % 4 == 0) prod.write(produced.data(), produced.size());  // the producer's block, 4 of ours
        run_plan_block(plan, out.data(), out.size());
    }
    EXPECT_EQ(get(ring_source(plan, 0).trimmed_samples), 0u);
}

TEST(RunPlanBlock, NoTrimAtExactlyFourBlocksOrWhenNotLive) {
    // 8,192 samples are exactly four blocks of 2,048, and the limit has to be passed, not just
    // reached. The second case has the depth that is trimmed in the test above, but with trimming
    // switched off.
    for (auto [depth, trimming] : {std::pair{8192u, true}, std::pair{10000u, false}}) {
        auto plan = new_plan();
        auto src = add_ring_source(plan, 2, 48000, trimming);
        auto data = ramp(depth);
        src.producer.write(data.data(), data.size());
        std::vector<float> out(2048);
        run_plan_block(plan, out.data(), out.size());
        auto& s = ring_source(plan, src.index);
        EXPECT_EQ(get(s.trimmed_samples), 0u);
        EXPECT_EQ(get(s.consumed_samples), 2048u);
        // Gain 1.0: bit-identical.
        EXPECT_TRUE(std::equal(s.output.begin(), s.output.end(), data.begin(), data.begin() + 2048));
    }
}

TEST(RunPlanBlock, GainScalesAndNamedOutputsSplitChannels) {
    auto plan = new_plan();
    auto src = add_ring_source(plan, 2, 48000, false, {"ch2", "st1"});
    // Gain is applied before the named outputs are split off, so they carry the scaled samples: 3
    // * 0.5 = 1.5 on the second channel, in the main output as well as in "ch2" and "st1".
    ring_source(plan, src.index).gain->store(0.5f);
    std::vector<float> data(2048);
    for (std::size_t f = 0; f < 1024; ++f) {
        data[2 * f] = 1.0f;
        data[2 * f + 1] = 3.0f;
    }
    src.producer.write(data.data(), data.size());
    std::vector<float> out(2048);
    run_plan_block(plan, out.data(), out.size());
    auto& s = ring_source(plan, src.index);
    EXPECT_EQ(s.output[0], 0.5f);
    EXPECT_EQ(s.output[1], 1.5f);
    EXPECT_EQ(s.named_outputs[0].name, "ch2");
    // A "ch" output is mono, so index 5 is frame 5. An "st" output is interleaved stereo, so
    // indices 10 and 11 are the left and right of that same frame. Handles count channels from 1.
    EXPECT_EQ(s.named_outputs[0].buffer[5], 1.5f);
    EXPECT_EQ(s.named_outputs[1].buffer[10], 0.5f);
    EXPECT_EQ(s.named_outputs[1].buffer[11], 1.5f);
}

TEST(RunPlanBlock, PauseDrainsTheRingEveryBlockAndSeekDiscardsOnce) {
    auto plan = new_plan();
    auto src = add_ring_source(plan, 2);
    auto& s = ring_source(plan, src.index);
    s.pause_flag = std::make_shared<std::atomic<bool>>(true);
    // A seek is announced by changing this number. The source remembers the last value it has seen
    // and discards its queue once when the two differ.
    s.generation = new_shared_counter();
    // Starts at 1 and not 0, so the first audible sample after the seek cannot be mistaken for
    // silence.
    auto data = ramp(4096, 1.0f);
    std::vector<float> out(2048);
    for (int i = 0; i < 2; ++i) {
        // Two blocks' worth is queued each time, so an empty ring afterwards shows that a paused
        // source drains everything and not just the 2,048 samples one block needs. Otherwise old
        // audio would be heard on resuming.
        src.producer.write(data.data(), data.size());
        run_plan_block(plan, out.data(), out.size());
        EXPECT_EQ(s.ring.available(), 0u);
        EXPECT_EQ(std::count(s.output.begin(), s.output.end(), 0.0f), 2048);
    }
    s.pause_flag->store(false);
    src.producer.write(data.data(), data.size());
    // The samples are written before the number changes, which makes them audio from before the
    // seek. The block that notices the change throws them all away.
    s.generation->store(1);
    run_plan_block(plan, out.data(), out.size());  // the seek discards what was queued
    EXPECT_EQ(s.ring.available(), 0u);
    src.producer.write(data.data(), data.size());
    run_plan_block(plan, out.data(), out.size());  // then audio flows again
    EXPECT_EQ(s.output[0], 1.0f);
    // Only the last block counts as consumed. The 8,192 samples drained during the pause and the
    // 4,096 discarded by the seek are left out.
    EXPECT_EQ(get(s.consumed_samples), 2048u);
}

TEST(MixInto, AdaptsChannelCounts) {
    struct Case {
        std::size_t sc, dc;
        std::vector<float> expect_frame0;  // source frame 0 holds 1, 2, 3, ...
    };
    const Case cases[] = {
        {6, 1, {3.5f}},
        {1, 4, {1, 1, 1, 1}},
        {6, 4, {1, 2, 3, 4}},
        {2, 2, {1, 2}},
        {3, 5, {1, 2, 3, 0, 0}},
    };
    // mix_into gets no channel counts, only the two buffers, so the widths follow from their sizes
    // divided by BLOCK_FRAMES. Into one channel goes the mean, (1 + 2 + 3 + 4 + 5 + 6) / 6 = 3.5;
    // one source channel is copied to every destination channel; otherwise channels map one to one
    // and the surplus on either side is dropped or left silent.
    for (const auto& c : cases) {
        std::vector<float> src(c.sc * BLOCK_FRAMES), dst(c.dc * BLOCK_FRAMES, 0.0f);
        for (std::size_t k = 0; k < BLOCK_FRAMES; ++k)
            for (std::size_t j = 0; j < c.sc; ++j) src[k * c.sc + j] = float(j + 1);
        mix_into(src, dst);
        // All source frames are alike, so looking at the last frame also shows that the mix ran
        // through to the end of the block.
        for (std::size_t j = 0; j < c.dc; ++j) EXPECT_FLOAT_EQ(dst[(BLOCK_FRAMES - 1) * c.dc + j], c.expect_frame0[j]);
    }
    // 100 samples are less than one block of even a single channel, so there is nothing whole to
    // mix and the destination stays silent.
    std::vector<float> short_src(100, 1.0f), dst(1024, 0.0f);
    mix_into(short_src, dst);
    EXPECT_EQ(dst[0], 0.0f);
}

TEST(RunPlanBlock, TargetHandlesPlaceChannels) {
    // "ch2" from stereo into a stereo node: the mean of the source goes to the second channel only.
    // "st2" from stereo into a four-channel node: source channels land on node channels 2 and 3.
    struct Case {
        std::string handle;
        std::size_t node_channels;
        std::vector<float> frame;
    };
    // "ch9" names a channel the stereo node does not have, so the edge adds nothing instead of
    // writing outside the frame.
    for (const auto& c : {Case{"ch2", 2, {0, 2}}, Case{"st2", 4, {0, 1, 3, 0}}, Case{"ch9", 2, {0, 0}}}) {
        auto plan = new_plan();
        auto src = add_ring_source(plan, 2);
        std::vector<float> data(2048);
        for (std::size_t f = 0; f < 1024; ++f) {
            data[2 * f] = 1.0f;
            data[2 * f + 1] = 3.0f;
        }
        src.producer.write(data.data(), data.size());
        auto node = make_node(c.node_channels, {});
        node.inputs.push_back({std::nullopt, c.handle, src.index, std::nullopt});
        plan.steps.emplace_back(std::move(node));
        // Turns the handle strings into the indices the block works with, so it must run after the
        // last step is added and before the first block. Node edges and output feeds without
        // handles run without it in other tests here.
        resolve_plan_indices(plan);
        std::vector<float> out(2048);
        run_plan_block(plan, out.data(), out.size());
        const auto& buf = std::get<NodeStep>(plan.steps[1]).buffer;
        for (std::size_t j = 0; j < c.node_channels; ++j) EXPECT_FLOAT_EQ(buf[j], c.frame[j]) << c.handle << j;
    }
}

// One processor serves one channel pair, so three channels need two: the first doubles channels 1
// and 2, the second multiplies channel 3 by ten.
TEST(RunPlanBlock, ThreeChannelNodeRunsTwoPairsAndWritesBackOnlyExistingChannels) {
    auto plan = new_plan();
    auto src = add_ring_source(plan, 3, 48000, false, {}, 3 * 48000);
    std::vector<float> data(3072);
    for (std::size_t f = 0; f < 1024; ++f) {
        data[3 * f] = 1.0f;
        data[3 * f + 1] = 2.0f;
        data[3 * f + 2] = 3.0f;
    }
    src.producer.write(data.data(), data.size());
    auto second = std::make_shared<TestEffectLog>();
    // Makes the effect keep a copy of what it was given, so the test can look at the padded pair
    // as well as the result.
    second->keep_input = true;
    std::vector<NodeProcessorPtr> procs;
    procs.push_back(std::make_unique<TestEffect>(2.0f));
    procs.push_back(std::make_unique<TestEffect>(10.0f, 0, second));
    auto node = make_node(3, std::move(procs));
    node.inputs.push_back({std::nullopt, std::nullopt, src.index, std::nullopt});
    plan.steps.emplace_back(std::move(node));
    std::vector<float> out(2048);
    run_plan_block(plan, out.data(), out.size());
    const auto& buf = std::get<NodeStep>(plan.steps[1]).buffer;
    EXPECT_EQ(buf[0], 2.0f);
    EXPECT_EQ(buf[1], 4.0f);
    // Only the first half of the second pair is written back. The buffer has three samples a
    // frame, so the partner's sample would land on the first channel of the next frame.
    EXPECT_EQ(buf[2], 30.0f);
    ASSERT_EQ(second->last_input.size(), 2048u);
    EXPECT_EQ(second->last_input[0], 3.0f);
    EXPECT_EQ(second->last_input[1], 0.0f);  // the silent partner of channel 3
}

TEST(RunPlanBlock, BypassedNodeStillFillsNamedOutputsAndTaps) {
    auto plan = new_plan();
    auto src = add_ring_source(plan, 2);
    auto data = std::vector<float>(2048, 0.25f);
    src.producer.write(data.data(), data.size());
    std::vector<NodeProcessorPtr> procs;
    procs.push_back(std::make_unique<TestEffect>(4.0f));
    auto node = make_node(2, std::move(procs));
    // With the processor running, the buffer would hold 4 * 0.25 = 1.0; the unchanged 0.25 shows
    // that it was skipped. Bypass skips only the processing, so readers of the named output and
    // the tap still get a full block.
    node.bypass->store(true);
    node.inputs.push_back({std::nullopt, std::nullopt, src.index, std::nullopt});
    node.named_outputs = channel_named_outputs({"ch1"});
    auto [tap_prod, tap_cons] = new_sample_ring(4096);
    node.taps.push_back({std::move(tap_prod), "reader"});
    plan.steps.emplace_back(std::move(node));
    std::vector<float> out(2048);
    run_plan_block(plan, out.data(), out.size());
    const auto& n = std::get<NodeStep>(plan.steps[1]);
    EXPECT_EQ(n.buffer[0], 0.25f);
    EXPECT_EQ(n.named_outputs[0].buffer[0], 0.25f);
    EXPECT_EQ(tap_cons.available(), 2048u);
}

// A speaker's pass of an analysis node another plan meters (no processor, no bypass cell) hands its inputs on to
// its named outputs, taps and feeds as they are, without allocating.
TEST(RunPlanBlock, ANodeWithoutProcessorsPassesItsInputsOnWithoutAllocating) {
    auto plan = new_plan();
    auto src = add_ring_source(plan, 2);
    auto node = make_node(2, {}, true);
    // A node may have no bypass cell at all, so the block has to check for null before reading it.
    node.bypass = nullptr;
    node.inputs.push_back({std::nullopt, std::nullopt, src.index, std::nullopt});
    node.named_outputs = channel_named_outputs({"ch2"});
    auto [tap_prod, tap_cons] = new_sample_ring(4096);
    node.taps.push_back({std::move(tap_prod), "reader"});
    plan.steps.emplace_back(std::move(node));
    plan.output_feeds.push_back({std::nullopt, std::nullopt, 1, std::nullopt});
    const auto data = ramp(2048, 0.001f);
    std::vector<float> out(2048), drained(4096);
    src.producer.write(data.data(), data.size());
    run_plan_block(plan, out.data(), out.size());
    EXPECT_EQ(out, data);
    EXPECT_EQ(std::get<NodeStep>(plan.steps[1]).named_outputs[0].buffer[0], data[1]);
    EXPECT_EQ(tap_cons.read(drained.data(), drained.size()), 2048u);
    // Counting starts after the first block, which is allowed to allocate. The tap is drained on
    // each pass because its ring holds only two blocks of 2,048.
    test::AllocationScope scope;
    for (int i = 0; i < 50; ++i) {
        src.producer.write(data.data(), data.size());
        run_plan_block(plan, out.data(), out.size());
        tap_cons.read(drained.data(), drained.size());
    }
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_EQ(out, data);
}

// A node's feed into an output that is gone (a recorder that could not start) is left alone instead of overrunning
// every block; a feed whose reader is there but behind still counts what it cannot take.
TEST(RunPlanBlock, AFeedWhoseReaderIsGoneIsLeftAlone) {
    auto plan = new_plan();
    auto src = add_ring_source(plan, 2, 48000, false, {}, 8 * 2048);
    // Four blocks are queued up front, one for each pass of the loop, so the node has real input
    // throughout.
    auto data = std::vector<float>(4 * 2048, 0.25f);
    src.producer.write(data.data(), data.size());
    auto node = make_node(2, {});
    node.inputs.push_back({std::nullopt, std::nullopt, src.index, std::nullopt});
    auto [gone_prod, gone_cons] = new_sample_ring(4096);
    auto [behind_prod, behind_cons] = new_sample_ring(4096);
    gone_cons.release();
    node.taps.push_back({std::move(gone_prod), "recorder"});
    node.taps.push_back({std::move(behind_prod), "speaker"});
    plan.steps.emplace_back(std::move(node));
    std::vector<float> out(2048);
    const auto before = pipeline_health.TAP_RING_OVERRUN_SAMPLES.load();
    for (int block = 0; block < 4; ++block) run_plan_block(plan, out.data(), out.size());
    EXPECT_EQ(behind_cons.available(), 4096u);
    // The reader that is behind takes two of the four blocks into its 4,096 samples, and the other
    // two are counted as overrun. The ring without a reader would add another 4,096 if it were
    // still written.
    EXPECT_EQ(pipeline_health.TAP_RING_OVERRUN_SAMPLES.load() - before, 2u * 2048) << "only the reader that is there counts";
}

TEST(RunPlanBlock, RingSinkPushesWholeFramesAndCountsTheRest) {
    auto plan = new_plan();
    auto src = add_ring_source(plan, 1, 48000, false, {}, 4096);
    auto data = std::vector<float>(1024, 0.5f);
    src.producer.write(data.data(), data.size());
    RingSink sink;
    sink.ports = channel_named_outputs({"ch1"});
    // The odd capacity shows the rounding: the sink writes an even number of samples, 1,000 of the
    // 1,001 that would fit, and counts the remaining 1,024 - 1,000 = 24 as overrun.
    auto [prod, cons] = new_sample_ring(1001);
    sink.rings.push_back(std::move(prod));
    sink.inputs.push_back({std::nullopt, std::string("ch1"), src.index, std::nullopt});
    sink.inputs.push_back({std::nullopt, std::string("ch2"), src.index, std::nullopt});  // names no port: nothing
    plan.steps.emplace_back(std::move(sink));
    resolve_plan_indices(plan);
    const auto before = pipeline_health.TAP_RING_OVERRUN_SAMPLES.load();
    std::vector<float> out(2048);
    run_plan_block(plan, out.data(), out.size());
    EXPECT_EQ(cons.available(), 1000u);
    EXPECT_EQ(pipeline_health.TAP_RING_OVERRUN_SAMPLES.load() - before, 24u);
    float x;
    cons.read(&x, 1);
    EXPECT_EQ(x, 0.5f);
}

// A port ring that nobody drains (its reader idle or gone) is left alone, without allocating, and the others are
// written as usual; a full ring whose reader drains it counts what it cannot take.
TEST(RunPlanBlock, RingSinkLeavesARingNobodyReadsAlone) {
    auto plan = new_plan();
    auto src = add_ring_source(plan, 1, 48000, false, {}, 8192);
    const auto data = std::vector<float>(3 * 1024, 0.5f);
    src.producer.write(data.data(), data.size());
    RingSink sink;
    sink.ports = channel_named_outputs({"ch1", "ch2", "ch3"});
    // Each ring holds exactly one block of a port. The one being read is full after the first
    // block, so the two blocks that follow overrun it by 1,024 samples each.
    auto [idle_prod, idle_cons] = new_sample_ring(1024);
    auto [gone_prod, gone_cons] = new_sample_ring(1024);
    auto [read_prod, read_cons] = new_sample_ring(1024);
    idle_cons.set_reading(false);
    gone_cons.release();
    sink.rings.push_back(std::move(idle_prod));
    sink.rings.push_back(std::move(gone_prod));
    sink.rings.push_back(std::move(read_prod));
    for (const char* port : {"ch1", "ch2", "ch3"})
        sink.inputs.push_back({std::nullopt, std::string(port), src.index, std::nullopt});
    plan.steps.emplace_back(std::move(sink));
    resolve_plan_indices(plan);
    std::vector<float> out(2048);
    const auto before = pipeline_health.TAP_RING_OVERRUN_SAMPLES.load();
    run_plan_block(plan, out.data(), out.size());
    {
        test::AllocationScope scope;
        for (int block = 0; block < 2; ++block) run_plan_block(plan, out.data(), out.size());
        EXPECT_EQ(scope.count(), 0u);
    }
    EXPECT_EQ(idle_cons.available(), 0u);
    EXPECT_EQ(read_cons.available(), 1024u);
    EXPECT_EQ(pipeline_health.TAP_RING_OVERRUN_SAMPLES.load() - before, 2u * 1024) << "only the read ring counts";

    // Read again, the idle ring takes the next block.
    idle_cons.set_reading(true);
    // The three queued blocks are used up, so the source gives silence here, and the port still
    // receives its full 1,024 samples. This block overruns the read ring again, which is why the
    // counter is checked before it.
    run_plan_block(plan, out.data(), out.size());
    EXPECT_EQ(idle_cons.available(), 1024u);
}

// An edge into a network or WebRTC sender without a target handle is not lost: it goes into the ports as a
// speaker's feed goes into its block, the ports standing for its channels.
TEST(RunPlanBlock, AnInputWithoutATargetHandleFeedsThePortsAsChannels) {
    struct Case {
        const char* name;
        std::size_t source_channels;
        std::size_t ports;
        std::vector<float> expected;  // the first sample of each port; source channel j holds j + 1
    };
    const Case cases[] = {
        {"mono into every port", 1, 3, {1.0f, 1.0f, 1.0f}},
        {"stereo channel by channel", 2, 2, {1.0f, 2.0f}},
        {"stereo into one port: the mean", 2, 1, {1.5f}},
        {"more channels than ports: those that fit", 3, 2, {1.0f, 2.0f}},
        {"fewer channels than ports: the rest silent", 2, 4, {1.0f, 2.0f, 0.0f, 0.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = new_plan();
        auto src = add_ring_source(plan, c.source_channels);
        std::vector<float> data(c.source_channels * 1024);
        // Each channel holds its own number, starting at 1, so the value found in a port tells
        // which source channels went into it.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = float(i % c.source_channels + 1);
        src.producer.write(data.data(), data.size());
        RingSink sink;
        std::vector<std::string> names;
        for (std::size_t k = 1; k <= c.ports; ++k) names.push_back("ch" + std::to_string(k));
        sink.ports = channel_named_outputs(names);
        // The reading ends are kept here until the ports are checked. If they were destroyed with
        // the loop body, the sink would find rings without a reader and leave them alone.
        std::vector<SampleRingConsumer> rings;
        for (std::size_t k = 0; k < c.ports; ++k) {
            auto [prod, cons] = new_sample_ring(2048);
            sink.rings.push_back(std::move(prod));
            rings.push_back(std::move(cons));
        }
        sink.inputs.push_back({std::nullopt, std::nullopt, src.index, std::nullopt});
        plan.steps.emplace_back(std::move(sink));
        resolve_plan_indices(plan);
        std::vector<float> out(2048);
        run_plan_block(plan, out.data(), out.size());
        for (std::size_t k = 0; k < c.ports; ++k) {
            std::vector<float> got(1024);
            ASSERT_EQ(rings[k].read(got.data(), got.size()), 1024u) << "port " << k + 1;
            EXPECT_EQ(got.front(), c.expected[k]) << "port " << k + 1;
            // The first and last samples are compared to show that the port was filled over the
            // whole block.
            EXPECT_EQ(got.back(), c.expected[k]) << "port " << k + 1;
        }
    }
}

TEST(RunPlanBlock, FeedsMixIntoTheBlockWithDelays) {
    auto plan = new_plan();
    auto src = add_ring_source(plan, 2);
    auto data = ramp(4096, 1.0f);
    src.producer.write(data.data(), data.size());
    OutputFeed direct{std::nullopt, std::nullopt, src.index, std::nullopt};
    // The handle {1, 1} puts this feed on the second output channel alone, so the stereo source is
    // averaged into it. The delay is 64 frames, so frame 0 comes out at output sample 2 * 64 + 1
    // and is added to what the direct feed already put there.
    OutputFeed delayed{ChannelHandle{1, 1}, std::nullopt, src.index, new_compensation_delay(64, 2)};
    plan.output_feeds.push_back(std::move(direct));
    plan.output_feeds.push_back(std::move(delayed));
    std::vector<float> out(2048);
    run_plan_block(plan, out.data(), out.size());
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 2.0f);                       // the delayed mono feed is still silent
    EXPECT_EQ(out[2 * 64 + 1], 130.0f + 1.5f);     // frame 64: own right (130) + mean of frame 0 (1, 2)
}

// Every name a block could look up is resolved when the plan is built: scrambling the names afterwards changes
// nothing the block does (named outputs by their parsed handle, edges by index, ring-sink ports by index).
TEST(RunPlanBlock, ABuiltPlanRunsByIndicesNotNames) {
    auto plan = new_plan();
    auto src = add_ring_source(plan, 2, 48000, false, {"ch2", "st1"});
    std::vector<float> data(2048);
    for (std::size_t f = 0; f < 1024; ++f) {
        data[2 * f] = 1.0f;
        data[2 * f + 1] = 3.0f;
    }
    src.producer.write(data.data(), data.size());
    auto node = make_node(2, {});
    node.inputs.push_back({std::string("ch2"), std::string("ch1"), src.index, std::nullopt});  // 3 into channel 1
    plan.steps.emplace_back(std::move(node));
    RingSink sink;
    sink.ports = channel_named_outputs({"ch1", "ch2"});
    auto [first_prod, first_ring] = new_sample_ring(2048);
    auto [second_prod, second_ring] = new_sample_ring(2048);
    sink.rings.push_back(std::move(first_prod));
    sink.rings.push_back(std::move(second_prod));
    sink.inputs.push_back({std::string("st1"), std::string("ch2"), src.index, std::nullopt});  // (1, 3) mixed: 2
    plan.steps.emplace_back(std::move(sink));
    plan.output_feeds.push_back({std::nullopt, std::string("ch2"), src.index, std::nullopt});  // 3 on both channels
    resolve_plan_indices(plan);

    // The new names are chosen so that a lookup by name would change the result. The node would
    // get (1, 3) instead of (3, 0), the sink would put 3 into the first ring instead of 2 into the
    // second, and the feed would give 1 and 3 instead of 3 on both channels.
    for (auto& out : ring_source(plan, src.index).named_outputs) out.name = "renamed";
    auto& built_node = std::get<NodeStep>(plan.steps[1]);
    built_node.inputs[0].source_handle = "st1";
    built_node.inputs[0].target_handle = "st1";
    auto& built_sink = std::get<RingSink>(plan.steps[2]);
    built_sink.inputs[0].source_handle = "ch2";
    built_sink.inputs[0].target_handle = "ch1";
    for (auto& port : built_sink.ports) port.name = "renamed";
    plan.output_feeds[0].source_handle.reset();

    std::vector<float> out(2048);
    run_plan_block(plan, out.data(), out.size());
    EXPECT_EQ(built_node.buffer[0], 3.0f);
    EXPECT_EQ(built_node.buffer[1], 0.0f);
    // No edge leads to the first port, yet its ring gets a full block of zeros, so the ports stay
    // in step with each other.
    ASSERT_EQ(first_ring.available(), 1024u);
    ASSERT_EQ(second_ring.available(), 1024u);
    // Starts at -1, a value no port carries, so a read that delivers nothing cannot pass for the
    // expected silence.
    float first = -1.0f, second = -1.0f;
    first_ring.read(&first, 1);
    second_ring.read(&second, 1);
    EXPECT_EQ(first, 0.0f);
    EXPECT_EQ(second, 2.0f);
    EXPECT_EQ(out[0], 3.0f);
    EXPECT_EQ(out[1], 3.0f);
}

// A consumer whose pull writes 0.5 and whose selection i reads as i + 1.
class IndexedConsumer final : public StreamConsumer {
public:
    void pull_stream_block(std::span<float> out) override { std::fill(out.begin(), out.end(), 0.5f); }
    void read_selection_block(std::size_t selection, std::span<float> out) override {
        std::fill(out.begin(), out.end(), float(selection + 1));
    }
    // This consumer registers with nobody, so there is nothing to release.
    void release_reader_registration() override {}
};

// A remote source's named output i is its consumer's selection i, whatever the outputs are called, and an edge
// reads it by the index resolved when the plan was built.
TEST(RunPlanBlock, RemoteSourceNamedOutputsReadTheirSelectionByIndex) {
    auto plan = new_plan();
    RemoteSource remote;
    remote.consumer = std::make_unique<IndexedConsumer>();
    remote.output.assign(2 * BLOCK_FRAMES, 0.0f);
    // "ch2" stands third, so it must read as selection 2 and hold 3.0. Taken as a channel handle
    // it would give the pulled stream's second channel, 0.5, instead.
    for (const char* name : {"peer:a:", "peer:b:0", "ch2"})
        remote.named_outputs.push_back({name, FixedBuffer(BLOCK_FRAMES)});
    plan.steps.emplace_back(std::move(remote));
    auto node = make_node(2, {});
    node.inputs.push_back({std::string("peer:b:0"), std::string("ch1"), 0, std::nullopt});
    node.inputs.push_back({std::string("ch2"), std::string("ch2"), 0, std::nullopt});
    plan.steps.emplace_back(std::move(node));
    plan.output_feeds.push_back({std::nullopt, std::nullopt, 0, std::nullopt});
    resolve_plan_indices(plan);
    for (auto& out : std::get<RemoteSource>(plan.steps[0]).named_outputs) out.name = "renamed";

    std::vector<float> out(2048);
    run_plan_block(plan, out.data(), out.size());
    const auto& built = std::get<RemoteSource>(plan.steps[0]);
    for (std::size_t i = 0; i < built.named_outputs.size(); ++i)
        EXPECT_EQ(built.named_outputs[i].buffer[0], float(i + 1));
    const auto& built_node = std::get<NodeStep>(plan.steps[1]);
    EXPECT_EQ(built_node.buffer[0], 2.0f);
    EXPECT_EQ(built_node.buffer[1], 3.0f);
    // The feed has no source handle, so it takes the source's main output, which the pull filled
    // with 0.5, and not one of the selections.
    EXPECT_EQ(out[0], 0.5f);
    test::AllocationScope scope;
    for (int i = 0; i < 10; ++i) run_plan_block(plan, out.data(), out.size());
    EXPECT_EQ(scope.count(), 0u);
}

TEST(RunPlanBlock, ResampledSourceAllocatesNothingAfterTheFirstBlock) {
    auto plan = new_plan();
    auto src = add_ring_source(plan, 2, 44100, true, {"ch1", "st1"});
    std::vector<NodeProcessorPtr> procs;
    procs.push_back(std::make_unique<TestEffect>(0.5f));
    auto node = make_node(2, std::move(procs));
    node.inputs.push_back({std::nullopt, std::nullopt, src.index, std::nullopt});
    auto [tap_prod, tap_cons] = new_sample_ring(1 << 16);
    node.taps.push_back({std::move(tap_prod), "reader"});
    plan.steps.emplace_back(std::move(node));
    plan.output_feeds.push_back({std::nullopt, std::nullopt, 1, new_compensation_delay(10, 2)});
    // One block at 48 kHz takes 1,024 * 44,100 / 48,000 = 940.8 source frames. Writing 941 keeps
    // up with that and gains only about 40 frames over the 200 passes, so no backlog builds up
    // that would be trimmed.
    std::vector<float> block(941 * 2, 0.1f), out(2048), sink(1 << 16);
    src.producer.write(block.data(), block.size());
    run_plan_block(plan, out.data(), out.size());
    // The scope opens after one complete block, so whatever the first pass through converter,
    // node, tap and delayed feed sets up is not counted.
    test::AllocationScope scope;
    for (int i = 0; i < 200; ++i) {
        src.producer.write(block.data(), block.size());
        run_plan_block(plan, out.data(), out.size());
        tap_cons.read(sink.data(), sink.size());
    }
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace tessel
