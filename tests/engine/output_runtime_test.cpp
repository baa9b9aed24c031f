// Plan hand-over between the audio thread and sink threads, the sink loops and the monitor thread.
#include "engine/output_runtime.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/health_counters.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "engine/run_plan_block.h"
#include "engine/sink_workers.h"
#include "engine/test_effect.h"
#include "engine/virtual_pacer_clock.h"
#include "engine/realtime_priority.h"
#include "engine/wall_clock_pacer.h"

namespace tessel {
namespace {

// The sample rate serves as a label here: it lets a test tell which plan it holds after moves
// through the queues.
ProcessingPlan tagged_plan(std::uint32_t tag) {
    ProcessingPlan p;
    p.sample_rate = tag;
    return p;
}

// An empty result from hand_over_plan means the plan was accepted. Two plans can wait; with
// nothing adopted in between, the third is refused with an error.
TEST(OutputRuntime, WaitingPlansAreAdoptedInOrderAndReturned) {
    auto [inbox, feed] = open_output_runtime(tagged_plan(1));
    EXPECT_FALSE(hand_over_plan(feed, tagged_plan(2)));
    EXPECT_FALSE(hand_over_plan(feed, tagged_plan(3)));
    auto full = hand_over_plan(feed, tagged_plan(4));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->display(), "audio stream error: worker swap queue full");

    // One call takes all waiting plans and ends on the newest. Plan 2 replaces 1 and plan 3
    // replaces 2, so 1 and 2 come back in that order, and 2 never runs a block.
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
    // The weak pointer watches the plan's lifetime through a member the plan owns. It is taken
    // before the move, because afterwards `start` no longer holds the counter.
    std::weak_ptr<std::atomic<std::uint64_t>> start_cell = start.block_counter;
    auto [inbox, feed] = open_output_runtime(std::move(start));
    EXPECT_FALSE(hand_over_plan(feed, tagged_plan(2)));
    adopt_new_plans(inbox);
    EXPECT_FALSE(start_cell.expired());  // waiting in the return ring
    // This call succeeds and also empties the return ring, so the old plan is destroyed on the
    // side that hands plans over, not in the sink's adoption.
    EXPECT_FALSE(hand_over_plan(feed, tagged_plan(3)));
    EXPECT_TRUE(start_cell.expired());  // freed by the audio thread's hand-over
    adopt_new_plans(inbox);
    EXPECT_EQ(inbox.plan.sample_rate, 3u);
}

// A pacer that grants a fixed number of blocks.
class CountingPacer final : public BlockPacer {
public:
    explicit CountingPacer(int blocks) : left_(blocks) {}
    // The stop flag is tested first, so a stopped loop uses up no block. The post-decrement grants
    // exactly `blocks` calls: with 3, the calls see 3, 2 and 1, and the fourth sees 0 and ends the
    // loop.
    bool wait_next_block(const std::atomic<bool>& stop) override { return !stop && left_-- > 0; }
    std::uint32_t sample_rate() const override { return 48000; }

private:
    int left_;
};

ProcessingPlan constant_plan(float value) {
    // One node with no inputs whose processor adds nothing; a feed from it: the block is the node's buffer.
    ProcessingPlan plan = tagged_plan(48000);
    NodeStep node;
    // 2048 samples are one block of 1024 stereo frames.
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
    // The 0 is the index of the node step just added, the only step of this plan.
    plan.output_feeds.push_back({std::nullopt, std::nullopt, 0, std::nullopt});
    return plan;
}

// One block has 2048 samples and the ring takes 1000. The first 1000 are queued, the other 1048
// are counted as overrun, and queued_frames is 1000 / 2 channels = 500.
TEST(SinkLoops, SpeakerLoopQueuesOnlyWhatFits) {
    auto [inbox, feed] = open_output_runtime(constant_plan(0.5f));
    auto [ring, device] = new_sample_ring(1000);
    SpeakerSinkExtras extras{nullptr, 2, std::move(ring), std::make_shared<std::atomic<std::int64_t>>(0)};
    CountingPacer pacer(1);
    std::atomic<bool> stop{false};
    // The overrun counter is global to the process, so the test compares the difference and not
    // the value.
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
    // Both counters are copied while their plans are still within reach: the replacement is moved
    // into the queue next, and the loop swaps the inbox plan out.
    auto replacement_blocks = replacement.block_counter;
    auto first_blocks = inbox.plan.block_counter;
    ASSERT_FALSE(hand_over_plan(feed, std::move(replacement)));
    CountingPacer pacer(3);
    std::atomic<bool> stop{false};
    // The waiting plan is adopted before the first block is computed, so the first plan's counter
    // stays at 0 and all three blocks count for the replacement.
    block_sink_loop(inbox, stop, pacer);
    EXPECT_EQ(first_blocks->load(), 0u);
    EXPECT_EQ(replacement_blocks->load(), 3u);
    EXPECT_TRUE(feed.returned_plans.try_pop());
}

TEST(SinkWorkers, MonitorRunsOnItsNamedThreadAndStopsDuringASleep) {
    test::VirtualPacerClock clock;
    auto plan = constant_plan(0.0f);
    auto blocks = plan.block_counter;
    // Written on the worker thread and read here, hence atomic. It is declared before the worker,
    // as are the clock and the stop pointer, because the worker uses them until it is joined.
    std::atomic<bool> named_monitor{false};
    struct NameProbe final : NodeProcessor {
        std::atomic<bool>* seen;
        explicit NameProbe(std::atomic<bool>* s) : seen(s) {}
        void process(std::span<float>, std::span<const float>) override {
            if (current_thread_name() == "monitor") seen->store(true);
        }
    };
    // The probe takes the place of the Fill processor and notes the thread name from inside a
    // block, on the thread that really computes it.
    std::get<NodeStep>(plan.steps[0]).processors[0] = std::make_unique<NameProbe>(&named_monitor);
    // Stop while the pacer sleeps towards its 100th deadline: the loop ends without another block.
    std::atomic<std::atomic<bool>*> stop_flag{nullptr};
    // Virtual sleeps take no real time, so block 100 can be reached before open_monitor_output has
    // returned and the flag's address is stored below. The callback therefore waits for the
    // pointer.
    clock.on_sleep = [&](PacerClock::time_point) {
        if (blocks->load() != 100) return;
        std::atomic<bool>* stop = nullptr;
        while (!(stop = stop_flag.load())) std::this_thread::yield();
        stop->store(true);
    };
    auto worker = open_monitor_output(std::move(plan), clock);
    ASSERT_TRUE(worker);
    stop_flag.store(worker->stop.get());
    // A plain join without a stop request: the stop must come from the sleep callback, or the
    // count of 100 would depend on timing.
    worker->thread.join();
    EXPECT_EQ(blocks->load(), 100u);
    EXPECT_TRUE(named_monitor.load());
}

// Whether the system grants real-time priority depends on the machine and its rights, so the test
// accepts either outcome but insists on a log line for it.
TEST(SinkWorkers, PromotionIsLoggedEitherWay) {
    log::clear_logs();
    auto handle = promote_to_realtime("monitor", 48000);
    demote_from_realtime(handle);
    bool seen = false;
    for (const auto& e : log::get_logs())
        seen |= e.message.starts_with("real-time promotion failed, running at normal priority worker=monitor error=") ||
                e.message == "worker thread promoted to real-time worker=monitor";
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace tessel
