// Plan hand-over between the audio thread and sink threads, the sink loops and the monitor thread.
#include "engine/rt/output_runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "core/health_counters.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "engine/rt/run_plan_block.h"
#include "engine/rt/sink_workers.h"
#include "engine/test_effect.h"
#include "engine/virtual_pacer_clock.h"
#include "engine/rt/mix_into.h"
#include "engine/rt/realtime_priority.h"
#include "engine/plan/ring_source_builder.h"
#include "engine/rt/wall_clock_pacer.h"
#include "support/alloc_counter.h"

namespace tessel {
namespace {

ProcessingPlan tagged_plan(std::uint32_t tag) {
    ProcessingPlan p;
    p.sample_rate = tag;
    return p;
}

TEST(OutputRuntime, WaitingPlansAreAdoptedInOrderAndReturned) {
    auto [inbox, feed] = open_output_runtime(tagged_plan(1));
    EXPECT_TRUE(hand_over_plan(feed, tagged_plan(2)));
    EXPECT_TRUE(hand_over_plan(feed, tagged_plan(3)));
    auto full = hand_over_plan(feed, tagged_plan(4));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().display(), "audio stream error: worker swap queue full");

    adopt_new_plans(inbox);
    EXPECT_EQ(inbox.plan.sample_rate, 3u);
    auto first = feed.returned_plans.try_pop();
    auto second = feed.returned_plans.try_pop();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->sample_rate, 1u);
    EXPECT_EQ(second->sample_rate, 2u);
    EXPECT_FALSE(feed.returned_plans.try_pop());
}

TEST(OutputRuntime, ReplacedPlansAreFreedAtTheNextHandOver) {
    auto start = tagged_plan(1);
    std::weak_ptr<std::atomic<std::uint64_t>> start_cell = start.block_counter;
    auto [inbox, feed] = open_output_runtime(std::move(start));
    EXPECT_TRUE(hand_over_plan(feed, tagged_plan(2)));
    adopt_new_plans(inbox);
    EXPECT_FALSE(start_cell.expired());  // waiting in the return ring
    EXPECT_TRUE(hand_over_plan(feed, tagged_plan(3)));
    EXPECT_TRUE(start_cell.expired());  // freed by the audio thread's hand-over
    adopt_new_plans(inbox);
    EXPECT_EQ(inbox.plan.sample_rate, 3u);
}

// The audio thread empties the return ring before it queues a plan, but a sink thread in the middle of adopting can
// still return one plan more than were waiting: the ring has room for that, and a plan that finds it full anyway
// waits in the inbox instead of being freed (and its offload threads joined) on the sink thread.
TEST(OutputRuntime, APlanWaitsWhileTheReturnRingIsFullAndNothingIsFreedOnTheSinkThread) {
    auto start = tagged_plan(1);
    std::weak_ptr<std::atomic<std::uint64_t>> start_cell = start.block_counter;
    auto [inbox, feed] = open_output_runtime(std::move(start));
    for (std::size_t i = 0; i < RETURN_RING_CAPACITY; ++i) ASSERT_TRUE(inbox.returned_plans.try_push(tagged_plan(90)));
    ASSERT_TRUE(feed.new_plans.try_push(tagged_plan(2)));

    adopt_new_plans(inbox);
    EXPECT_EQ(inbox.plan.sample_rate, 1u);  // still the first plan: the second waits
    EXPECT_FALSE(start_cell.expired());

    std::size_t emptied = 0;
    while (feed.returned_plans.try_pop()) ++emptied;
    EXPECT_EQ(emptied, RETURN_RING_CAPACITY);
    adopt_new_plans(inbox);
    EXPECT_EQ(inbox.plan.sample_rate, 2u);
    EXPECT_FALSE(start_cell.expired());  // back in the return ring, for the audio thread to free
    auto returned = feed.returned_plans.try_pop();
    ASSERT_TRUE(returned);
    EXPECT_EQ(returned->sample_rate, 1u);
}

// Two plans waiting and a third queued while the sink thread adopts the first: three plans come back between two
// empties of the return ring, and all three fit.
TEST(OutputRuntime, TheReturnRingHoldsEveryPlanReplacedBetweenTwoHandOvers) {
    auto [inbox, feed] = open_output_runtime(tagged_plan(1));
    ASSERT_TRUE(hand_over_plan(feed, tagged_plan(2)));
    ASSERT_TRUE(hand_over_plan(feed, tagged_plan(3)));
    auto adopting = inbox.new_plans.try_pop();  // the sink thread has taken plan 2 but not yet returned plan 1
    ASSERT_TRUE(adopting);
    ASSERT_TRUE(hand_over_plan(feed, tagged_plan(4)));  // empties the (still empty) return ring, queues plan 4
    std::swap(inbox.plan, *adopting);
    ASSERT_TRUE(inbox.returned_plans.try_push(*adopting));  // plan 1 comes back after the audio thread emptied

    adopt_new_plans(inbox);
    EXPECT_EQ(inbox.plan.sample_rate, 4u);
    std::vector<std::uint32_t> returned;
    while (auto plan = feed.returned_plans.try_pop()) returned.push_back(plan->sample_rate);
    EXPECT_EQ(returned, (std::vector<std::uint32_t>{1, 2, 3}));
}

// A plan with one capture source of input "in" over `ring`, converting `source_rate` to `output_rate`.
ProcessingPlan capture_plan(SampleRingConsumer ring, std::uint32_t source_rate, std::uint32_t output_rate,
                            std::string input_id = "in") {
    ProcessingPlan plan;
    plan.sample_rate = output_rate;
    RingSourceSettings st;
    st.label = "capture";
    st.source_id = std::move(input_id);
    st.ring = std::move(ring);
    st.source_rate = source_rate;
    st.output_rate = output_rate;
    st.channels = 2;
    auto source = build_ring_source(std::move(st));
    EXPECT_TRUE(source.has_value());
    plan.steps.emplace_back(std::move(*source));
    return plan;
}

RingSource& capture_of(ProcessingPlan& plan) { return std::get<RingSource>(plan.steps[0]); }

// One block of `plan`; the capture source's output.
std::vector<float> capture_block(ProcessingPlan& plan) {
    std::vector<float> out(2 * BLOCK_FRAMES);
    run_plan_block(plan, out.data(), out.size());
    const auto& output = capture_of(plan).output;
    return {output.begin(), output.end()};
}

// A re-planned output whose new plan carries the reading on: blocks before and after the hand-over are the
// blocks one plan reading the input throughout gives, sample for sample, converter state included.
TEST(OutputRuntime, ACarriedCaptureGoesOnExactlyWhereTheReplacedPlanStopped) {
    for (const std::uint32_t source_rate : {48000u, 44100u}) {
        auto [writer, reader] = new_sample_ring(96000);
        auto [reference_writer, reference_reader] = new_sample_ring(96000);
        std::vector<float> input(40000);
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.001f * float(i)) + 0.01f * float(i % 7);
        ASSERT_EQ(writer.write(input.data(), input.size()), input.size());
        ASSERT_EQ(reference_writer.write(input.data(), input.size()), input.size());
        auto reference = capture_plan(std::move(reference_reader), source_rate, 48000);
        auto [inbox, feed] = open_output_runtime(capture_plan(std::move(reader), source_rate, 48000));
        auto generation = new_shared_counter();
        generation->store(3);  // seeks before the re-plan: already seen, nothing to discard
        capture_of(inbox.plan).generation = generation;
        capture_of(inbox.plan).seen_generation = 3;

        for (int block = 0; block < 3; ++block)
            ASSERT_EQ(capture_block(inbox.plan), capture_block(reference)) << source_rate << " block " << block;

        auto [unfed_writer, unfed_reader] = new_sample_ring(96000);
        unfed_writer.release();  // the build drops the writer of a slot it does not open
        auto next = capture_plan(std::move(unfed_reader), source_rate, 48000);
        capture_of(next).generation = generation;
        capture_of(next).carry_reading = true;
        ASSERT_TRUE(hand_over_plan(feed, std::move(next)));
        std::vector<float> out(2 * BLOCK_FRAMES);
        std::uint64_t allocations = 0;
        {
            test::AllocationScope scope;
            adopt_new_plans(inbox);
            run_plan_block(inbox.plan, out.data(), out.size());
            allocations = scope.count();
        }
        EXPECT_EQ(allocations, 0u);
        const auto& carried = capture_of(inbox.plan).output;
        EXPECT_EQ(std::vector<float>(carried.begin(), carried.end()), capture_block(reference)) << source_rate;
        for (int block = 0; block < 3; ++block)
            EXPECT_EQ(capture_block(inbox.plan), capture_block(reference)) << source_rate << " block " << block;
        EXPECT_FALSE(capture_of(inbox.plan).carry_reading);
        // The unfed ring went back with the replaced plan.
        auto replaced = feed.returned_plans.try_pop();
        ASSERT_TRUE(replaced);
        EXPECT_FALSE(capture_of(*replaced).ring.producer_alive());
    }
}

TEST(OutputRuntime, ACarryTakesWhatMatches) {
    struct Case {
        const char* what;
        std::string next_input;
        std::uint32_t next_output_rate;
        std::size_t expect_first_sample;  // index into the input of the new plan's first sample; npos: its own ring
    };
    const std::size_t own = std::string::npos;
    // The replaced plan has read two blocks (4096 samples) of a 48 kHz stereo ramp; its staging holds none.
    const Case cases[] = {
        {"same input and rates", "in", 48000, 4096},
        {"another input: the mark is ignored", "other", 48000, own},
        {"another output rate: only the ring is carried", "in", 44100, 4096},
    };
    for (const auto& c : cases) {
        auto [writer, reader] = new_sample_ring(96000);
        std::vector<float> input(20000);
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = float(i + 1);
        ASSERT_EQ(writer.write(input.data(), input.size()), input.size());
        auto [inbox, feed] = open_output_runtime(capture_plan(std::move(reader), 48000, 48000));
        capture_block(inbox.plan);
        capture_block(inbox.plan);

        auto [own_writer, own_reader] = new_sample_ring(96000);
        const std::vector<float> marker(4096, -5.0f);
        own_writer.write(marker.data(), marker.size());
        auto next = capture_plan(std::move(own_reader), 48000, c.next_output_rate, c.next_input);
        capture_of(next).carry_reading = true;
        ASSERT_TRUE(hand_over_plan(feed, std::move(next)));
        adopt_new_plans(inbox);
        std::vector<float> first(4);
        capture_of(inbox.plan).ring.read(first.data(), first.size());
        if (c.expect_first_sample == own) {
            EXPECT_EQ(first[0], -5.0f) << c.what;
        } else {
            EXPECT_EQ(first[0], input[c.expect_first_sample]) << c.what;
            EXPECT_EQ(capture_of(inbox.plan).resampler.has_value(), c.next_output_rate != 48000) << c.what;
        }
    }
}

// A shared node "g" computed by the owner's plan and read by the reader's through a tap and a cut.
struct FeedPlans {
    ProcessingPlan owner;
    ProcessingPlan reader;
};

FeedPlans feed_plans() {
    auto [writer, reader] = new_sample_ring(4096);
    FeedPlans plans;
    NodeStep node;
    node.node_id = "g";
    node.taps.push_back({std::move(writer), "rec"});
    plans.owner.steps.emplace_back(std::move(node));
    RingSource cut;
    cut.cut = true;
    cut.source_id = "g";
    cut.ring = std::move(reader);
    plans.reader.steps.emplace_back(std::move(cut));
    return plans;
}

SampleRingProducer& tap_of(ProcessingPlan& plan) { return std::get<NodeStep>(plan.steps[0]).taps[0].ring; }

TEST(OutputRuntime, ACarriedFeedIsOneRingWhicheverSideAdoptsFirst) {
    for (const bool owner_first : {true, false}) {
        auto running = feed_plans();
        auto [owner_inbox, owner_feed] = open_output_runtime(std::move(running.owner));
        auto [reader_inbox, reader_feed] = open_output_runtime(std::move(running.reader));
        const float before[] = {1, 2, 3};
        tap_of(owner_inbox.plan).write(before, 3);  // written by the old plan, not read yet

        auto next = feed_plans();
        std::get<NodeStep>(next.owner.steps[0]).taps[0].carry = true;
        std::get<RingSource>(next.reader.steps[0]).carry_reading = true;
        ASSERT_TRUE(hand_over_plan(owner_feed, std::move(next.owner)));
        ASSERT_TRUE(hand_over_plan(reader_feed, std::move(next.reader)));
        const float after[] = {4, 5};
        if (owner_first) {
            adopt_new_plans(owner_inbox);
            tap_of(owner_inbox.plan).write(after, 2);  // the new plan runs a block before the reader adopts
            adopt_new_plans(reader_inbox);
        } else {
            adopt_new_plans(reader_inbox);
            adopt_new_plans(owner_inbox);
            tap_of(owner_inbox.plan).write(after, 2);
        }
        float got[6] = {};
        EXPECT_EQ(capture_of(reader_inbox.plan).ring.read(got, 6), 5u) << owner_first;
        EXPECT_EQ(std::vector<float>(got, got + 5), (std::vector<float>{1, 2, 3, 4, 5})) << owner_first;
    }
}

// A pacer that grants a fixed number of blocks.
class CountingPacer final : public BlockPacer {
public:
    explicit CountingPacer(int blocks) : left_(blocks) {}
    bool wait_next_block(const std::atomic<bool>& stop) override { return !stop && left_-- > 0; }
    std::uint32_t sample_rate() const override { return 48000; }

private:
    int left_;
};

ProcessingPlan constant_plan(float value) {
    // One node with no inputs whose processor adds nothing; a feed from it: the block is the node's buffer.
    ProcessingPlan plan = tagged_plan(48000);
    NodeStep node;
    node.buffer.assign(2048, 0.0f);
    node.scratch.assign(2048, 0.0f);
    node.sidechain_scratch.assign(2048, 0.0f);
    struct Fill final : NodeProcessor {
        float v;
        explicit Fill(float x) : v(x) {}
        void process(std::span<float> b, std::span<const float>) override {
            for (float& x : b) x = v;
        }
    };
    node.processors.push_back(std::make_unique<Fill>(value));
    plan.steps.emplace_back(std::move(node));
    plan.output_feeds.push_back({std::nullopt, std::nullopt, 0, std::nullopt});
    return plan;
}

TEST(SinkLoops, SpeakerLoopQueuesOnlyWhatFits) {
    auto [inbox, feed] = open_output_runtime(constant_plan(0.5f));
    auto [ring, device] = new_sample_ring(1000);
    SpeakerSinkExtras extras{nullptr, 2, std::move(ring), std::make_shared<std::atomic<std::int64_t>>(0)};
    CountingPacer pacer(1);
    std::atomic<bool> stop{false};
    const auto before = pipeline_health.SPEAKER_RING_OVERRUN_SAMPLES.load();
    speaker_sink_loop(inbox, stop, pacer, extras);
    EXPECT_EQ(device.available(), 1000u);
    EXPECT_EQ(pipeline_health.SPEAKER_RING_OVERRUN_SAMPLES.load() - before, 1048u);
    EXPECT_EQ(extras.queued_frames->load(), 500);
    float x;
    device.read(&x, 1);
    EXPECT_EQ(x, 0.5f);
}

TEST(SinkLoops, BlockLoopAdoptsNewPlansBetweenBlocks) {
    auto [inbox, feed] = open_output_runtime(constant_plan(0.5f));
    auto replacement = constant_plan(0.25f);
    auto replacement_blocks = replacement.block_counter;
    auto first_blocks = inbox.plan.block_counter;
    ASSERT_TRUE(hand_over_plan(feed, std::move(replacement)));
    CountingPacer pacer(3);
    std::atomic<bool> stop{false};
    block_sink_loop(inbox, stop, pacer);
    EXPECT_EQ(first_blocks->load(), 0u);
    EXPECT_EQ(replacement_blocks->load(), 3u);
    EXPECT_TRUE(feed.returned_plans.try_pop());
}

// An output that fades (a speaker, a recorder): the first block of a new plan starts from the replaced plan's block
// and reaches the new one after PLAN_CROSSFADE_MS, without allocating; the replaced plan goes back at the next
// adoption. A plan replaced before it was heard (the first plan, or one that waited behind another) is not faded
// from.
TEST(OutputRuntime, AHeardPlanIsFadedFromOverTheFirstMilliseconds) {
    struct Case {
        const char* what;
        bool heard;                  // the installed plan ran a block before the hand-over
        std::vector<float> waiting;  // the values of the plans handed over
        float faded_from;            // the value the block starts at
        std::size_t returned_now;    // plans back in the return ring right after the adoption
    };
    const std::size_t fade = 48000 * PLAN_CROSSFADE_MS / 1000;
    const Case cases[] = {
        {"a heard plan", true, {0.0f}, 1.0f, 0},
        {"two waiting plans: from the heard plan to the last", true, {0.5f, 0.0f}, 1.0f, 1},
        {"a plan not yet heard", false, {0.0f}, 0.0f, 1},
    };
    for (const auto& c : cases) {
        auto [inbox, feed] = open_output_runtime(constant_plan(1.0f));
        allow_plan_crossfade(inbox);
        std::vector<float> block(2 * BLOCK_FRAMES);
        if (c.heard) run_inbox_block(inbox, block.data(), block.size());
        for (float value : c.waiting) ASSERT_TRUE(hand_over_plan(feed, constant_plan(value)));
        std::uint64_t allocations = 0;
        {
            test::AllocationScope scope;
            adopt_new_plans(inbox);
            run_inbox_block(inbox, block.data(), block.size());
            allocations = scope.count();
        }
        EXPECT_EQ(allocations, 0u) << c.what;
        const float to = c.waiting.back();
        for (std::size_t k = 0; k < BLOCK_FRAMES; ++k) {
            const float w = k < fade ? float(k) / float(fade) : 1.0f;
            const float want = c.faded_from + w * (to - c.faded_from);
            ASSERT_NEAR(block[2 * k], want, 1e-6f) << c.what << " frame " << k;
            ASSERT_EQ(block[2 * k + 1], block[2 * k]) << c.what << " frame " << k;
        }
        std::size_t returned = 0;
        while (feed.returned_plans.try_pop()) ++returned;
        EXPECT_EQ(returned, c.returned_now) << c.what;
        adopt_new_plans(inbox);  // the plan faded from goes back now
        run_inbox_block(inbox, block.data(), block.size());
        EXPECT_EQ(block[0], to) << c.what;
        while (feed.returned_plans.try_pop()) ++returned;
        EXPECT_EQ(returned, c.waiting.size()) << c.what;
    }
}

// A new plan that carries the capture on: the replaced plan, faded from, hears the samples the new plan reads
// (not its unfed ring), so two plans that do the same to them give the block one plan gives, sample for sample.
TEST(OutputRuntime, AFadedFromPlanHearsTheSamplesItsSuccessorReads) {
    auto with_feed = [](ProcessingPlan plan) {
        plan.output_feeds.push_back({std::nullopt, std::nullopt, 0, std::nullopt});
        return plan;
    };
    auto [writer, reader] = new_sample_ring(96000);
    auto [reference_writer, reference_reader] = new_sample_ring(96000);
    std::vector<float> input(20000);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.01f * float(i));
    ASSERT_EQ(writer.write(input.data(), input.size()), input.size());
    ASSERT_EQ(reference_writer.write(input.data(), input.size()), input.size());
    auto reference = with_feed(capture_plan(std::move(reference_reader), 48000, 48000));
    auto [inbox, feed] = open_output_runtime(with_feed(capture_plan(std::move(reader), 48000, 48000)));
    allow_plan_crossfade(inbox);
    std::vector<float> block(2 * BLOCK_FRAMES), expected(2 * BLOCK_FRAMES);
    run_inbox_block(inbox, block.data(), block.size());
    run_plan_block(reference, expected.data(), expected.size());

    auto [unfed_writer, unfed_reader] = new_sample_ring(96000);
    const std::vector<float> other(8192, 0.75f);
    unfed_writer.write(other.data(), other.size());  // what the replaced plan must not hear
    auto next = with_feed(capture_plan(std::move(unfed_reader), 48000, 48000));
    capture_of(next).carry_reading = true;
    ASSERT_TRUE(hand_over_plan(feed, std::move(next)));
    adopt_new_plans(inbox);
    run_inbox_block(inbox, block.data(), block.size());
    run_plan_block(reference, expected.data(), expected.size());
    EXPECT_EQ(block, expected);
}

TEST(SinkWorkers, MonitorRunsOnItsNamedThreadAndStopsDuringASleep) {
    test::VirtualPacerClock clock;
    auto plan = constant_plan(0.0f);
    auto blocks = plan.block_counter;
    std::atomic<bool> named_monitor{false};
    struct NameProbe final : NodeProcessor {
        std::atomic<bool>* seen;
        explicit NameProbe(std::atomic<bool>* s) : seen(s) {}
        void process(std::span<float>, std::span<const float>) override {
            if (current_thread_name() == "monitor") seen->store(true);
        }
    };
    std::get<NodeStep>(plan.steps[0]).processors[0] = std::make_unique<NameProbe>(&named_monitor);
    // Stop while the pacer sleeps towards its 100th deadline: the loop ends without another block.
    std::atomic<std::atomic<bool>*> stop_flag{nullptr};
    clock.on_sleep = [&](PacerClock::time_point) {
        if (blocks->load() != 100) return;
        std::atomic<bool>* stop = nullptr;
        while (!(stop = stop_flag.load())) std::this_thread::yield();
        stop->store(true);
    };
    auto worker = open_monitor_output(std::move(plan), clock);
    ASSERT_TRUE(worker);
    stop_flag.store(worker->stop.get());
    worker->thread.join();
    EXPECT_EQ(blocks->load(), 100u);
    EXPECT_TRUE(named_monitor.load());
}

TEST(SinkWorkers, PromotionIsLoggedEitherWay) {
    log::clear_logs();
    auto handle = promote_to_realtime("monitor", 48000, nullptr);
    demote_from_realtime(handle);
    bool seen = false;
    for (const auto& e : log::get_logs())
        seen |= e.message.starts_with("real-time promotion failed, running at normal priority worker=monitor error=") ||
                e.message == "worker thread promoted to real-time worker=monitor";
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace tessel
