// The offload worker: one block of latency, starvation, resync, ring overruns, worker failure, thread name,
// and the plug-in stage's latency figures.
#include "effects/offload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/health_counters.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "effects/block.h"
#include "effects/plugin_effect.h"

namespace tessel {
namespace {

// Drives an offloaded processor one block at a time and checks what comes back and how far the
// global health counters move. process_offloaded_block hands the caller's block to the worker and
// overwrites the buffer with what the worker returned earlier, starting from a prefilled block of
// silence. The worker runs TestProcessor::step, and a test steers it through the Shared state:
// permits stall it, duplicate makes it return too much, fail makes it throw. Tests wait for
// returned samples between exchanges where thread timing would otherwise decide the outcome.
constexpr std::size_t N = STEREO_BLOCK_SAMPLES;

// Doubles every sample (or emits each batch twice); steps wait for permits when gated.
class TestProcessor : public OffloadProcessor {
public:
    // The default of 1 << 30 permits leaves the gate open in practice. A test that wants a stall
    // or a failure sets its fields before start(), while no worker is running.
    struct Shared {
        std::mutex lock;
        std::condition_variable cv;
        long permits = 1L << 30;
        bool duplicate = false;
        bool fail = false;
        std::string thread_name;
    };
    explicit TestProcessor(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    // The guard is held for the whole step except while the wait releases it, which is what lets
    // permit() get in. The fail check comes before the permit is taken, and the throw unlocks the
    // mutex as it unwinds, so the deleter can still lock it.
    void step(const float* samples, std::size_t count, std::vector<float>& output) override {
        std::unique_lock guard(shared_->lock);
        shared_->thread_name = current_thread_name();
        if (shared_->fail) throw std::runtime_error("processor failed");
        shared_->cv.wait(guard, [&] { return shared_->permits > 0; });
        --shared_->permits;
        for (int copy = 0; copy < (shared_->duplicate ? 2 : 1); ++copy) {
            for (std::size_t i = 0; i < count; ++i) output.push_back(2.0f * samples[i]);
        }
    }

private:
    std::shared_ptr<Shared> shared_;
};

// The initializers load the counters at construction, so a Counters object is a baseline. The
// counters are global and other tests move them too, so only the difference since the baseline
// means anything.
struct Counters {
    std::uint64_t starved = pipeline_health.OFFLOAD_STARVED_SAMPLES.load();
    std::uint64_t resync = pipeline_health.OFFLOAD_RESYNC_DROPPED_SAMPLES.load();
    std::uint64_t overrun = pipeline_health.OFFLOAD_RING_OVERRUN_SAMPLES.load();
    std::uint64_t starved_since() const { return pipeline_health.OFFLOAD_STARVED_SAMPLES.load() - starved; }
    std::uint64_t resync_since() const { return pipeline_health.OFFLOAD_RESYNC_DROPPED_SAMPLES.load() - resync; }
    std::uint64_t overrun_since() const { return pipeline_health.OFFLOAD_RING_OVERRUN_SAMPLES.load() - overrun; }
};

class OffloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_console(false);
        shared = std::make_shared<TestProcessor::Shared>();
    }
    // A gated worker may be holding a block while it waits for a permit: the handle lifts the gate before it
    // stops the worker, or the join would never return.
    struct ReleaseGate {
        std::shared_ptr<TestProcessor::Shared> shared;
        void operator()(OffloadedProcessor* offloaded) const {
            {
                // The inner scope gives the mutex up before the delete. A woken worker must retake
                // it to leave its wait, so deleting with it held would block the join.
                std::lock_guard guard(shared->lock);
                shared->permits = 1L << 30;
                shared->cv.notify_all();
            }
            delete offloaded;
        }
    };
    using Handle = std::unique_ptr<OffloadedProcessor, ReleaseGate>;

    // Moves ownership out of the variant into a handle whose own copy of shared keeps the gate
    // alive until the worker has stopped. If offloading is refused the handle is empty, and
    // unique_ptr does not call its deleter.
    Handle start(const std::string& name = "test", std::size_t width = 2) {
        auto result = offload_processor(std::make_unique<TestProcessor>(shared), name, width);
        auto* offloaded = std::get_if<std::unique_ptr<OffloadedProcessor>>(&result);
        EXPECT_NE(offloaded, nullptr);
        return Handle(offloaded ? offloaded->release() : nullptr, ReleaseGate{shared});
    }
    void permit(long n) {
        std::lock_guard guard(shared->lock);
        shared->permits += n;
        shared->cv.notify_all();
    }
    // Waits until the worker has returned `samples` samples.
    static void wait_for(OffloadedProcessor& o, std::size_t samples) {
        // The deadline turns a lost block into a failed assertion instead of a hang. The ASSERT
        // leaves only this helper, so the calling test goes on.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (o.returned.available() < samples && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_GE(o.returned.available(), samples);
    }
    static std::vector<float> block_of(float value) { return std::vector<float>(N, value); }

    std::shared_ptr<TestProcessor::Shared> shared;
};

TEST_F(OffloadTest, AWorkerThatKeepsUpReturnsThePreviousBlockAndMovesNoCounter) {
    const Counters before;
    auto o = start("plugin");
    auto b = block_of(1.0f);
    process_offloaded_block(*o, b.data(), N);
    EXPECT_EQ(b, block_of(0.0f));  // the prefilled silence
    for (float k = 2; k < 6; ++k) {
        wait_for(*o, N);
        b = block_of(k);
        process_offloaded_block(*o, b.data(), N);
        // At k = 2 this expects 2.0, block 1 doubled; at k = 5 it expects 8.0, block 4 doubled.
        EXPECT_EQ(b, block_of(2.0f * (k - 1)));
    }
    EXPECT_EQ(before.starved_since(), 0u);
    EXPECT_EQ(before.resync_since(), 0u);
    EXPECT_EQ(before.overrun_since(), 0u);
    EXPECT_EQ(shared->thread_name, "offload:plugin");
}

TEST_F(OffloadTest, ALateWorkerStarvesOneExchangeAndTheOutputThenTrailsByTwoBlocks) {
    // One permit covers block 1 only, so block 2 stalls inside step.
    shared->permits = 1;
    const Counters before;
    auto o = start();
    auto b = block_of(1.0f);
    process_offloaded_block(*o, b.data(), N);  // prefill out; block 1 processed
    wait_for(*o, N);
    b = block_of(2.0f);
    process_offloaded_block(*o, b.data(), N);  // block 1 out; block 2 waits for a permit
    EXPECT_EQ(b, block_of(2.0f));
    b = block_of(3.0f);
    process_offloaded_block(*o, b.data(), N);  // nothing ready: silence
    EXPECT_EQ(b, block_of(0.0f));
    EXPECT_EQ(before.starved_since(), N);
    // Two permits release blocks 2 and 3, so the next exchange finds 2 * N samples: one block to
    // play and one extra, which stays and keeps the output two blocks behind.
    permit(2);
    wait_for(*o, 2 * N);
    b = block_of(4.0f);
    process_offloaded_block(*o, b.data(), N);
    EXPECT_EQ(b, block_of(4.0f));  // block 2, two exchanges late; one extra block is not cut
    EXPECT_EQ(before.resync_since(), 0u);
}

TEST_F(OffloadTest, MoreThanOneExtraBlockWaitingIsCutBack) {
    shared->duplicate = true;  // the worker returns two blocks per block
    const Counters before;
    auto o = start();
    auto b = block_of(1.0f);
    process_offloaded_block(*o, b.data(), N);
    wait_for(*o, 2 * N);
    process_offloaded_block(*o, b.data(), N);
    EXPECT_EQ(before.resync_since(), 0u);
    // The second exchange found 2 * N samples and took N; two more blocks make 3 * N. The third
    // plays N, tolerates N extra and drops the remaining N.
    wait_for(*o, 3 * N);
    process_offloaded_block(*o, b.data(), N);
    EXPECT_EQ(before.resync_since(), N);
    EXPECT_EQ(before.starved_since(), 0u);
}

TEST_F(OffloadTest, AStalledWorkerOverrunsTheRequestRingAfterSixteenBlocks) {
    shared->permits = 0;
    const Counters before;
    auto o = start();
    auto b = block_of(1.0f);
    // The worker takes the first block and stalls on it; sixteen more fill the request ring.
    process_offloaded_block(*o, b.data(), N);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // An empty request ring shows that the worker has taken the first block. Without this wait
    // that block could still fill a slot, and the last of the sixteen would overrun.
    while (o->request.free_space() != o->request.capacity() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (int i = 0; i < 16; ++i) process_offloaded_block(*o, b.data(), N);
    EXPECT_EQ(before.overrun_since(), 0u);
    process_offloaded_block(*o, b.data(), N);
    EXPECT_EQ(before.overrun_since(), N);
}

TEST_F(OffloadTest, AFailedWorkerGivesSilenceAndIsReportedAtJoin) {
    shared->fail = true;
    log::clear_logs();
    const Counters before;
    auto o = start();
    auto b = block_of(1.0f);
    process_offloaded_block(*o, b.data(), N);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The first exchange used up the prefill and the throwing step returns nothing, so the
    // exchange after this wait has no samples to play and counts N as starved.
    while (!o->failed->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    b = block_of(1.0f);
    process_offloaded_block(*o, b.data(), N);
    EXPECT_EQ(b, block_of(0.0f));
    EXPECT_EQ(before.starved_since(), N);
    // The worker's failure is logged when the handle's deleter joins the thread, so the logs are
    // read only after this.
    o.reset();
    const auto logs = log::get_logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_NE(logs.back().message.find("offload: worker thread panicked"), std::string::npos);
}

TEST_F(OffloadTest, WidthZeroGivesTheProcessorBack) {
    log::clear_logs();
    auto result = offload_processor(std::make_unique<TestProcessor>(shared), "test", 0);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<OffloadProcessor>>(result));
    const auto logs = log::get_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].message.find("offload: width must be at least 1"), std::string::npos);
}

class FakePluginNode : public PluginNode {
public:
    std::uint32_t channels() const override { return 2; }
    std::uint32_t latency() const override { return 64; }
    void process(float* block, std::size_t frames) override {
        for (std::size_t i = 0; i < 2 * frames; ++i) block[i] *= 0.5f;
    }
};

TEST_F(OffloadTest, APluginStageReportsItsLatencyWithTheExtraBlockOnlyWhenOffloaded) {
    PluginEffect in_place = offload_plugin(std::make_unique<FakePluginNode>(), false);
    EXPECT_EQ(in_place.latency_frames, 64u);
    PluginEffect offloaded = offload_plugin(std::make_unique<FakePluginNode>(), true);
    // The plug-in's own 64 frames plus one block of 1024.
    EXPECT_EQ(offloaded.latency_frames, 1088u);
    auto b = block_of(1.0f);
    plugin_effect_process(in_place, b.data(), BLOCK_FRAMES);
    EXPECT_EQ(b, block_of(0.5f));
    plugin_effect_process(offloaded, b.data(), BLOCK_FRAMES);
    EXPECT_EQ(b, block_of(0.0f));
    wait_for(*std::get<std::unique_ptr<OffloadedProcessor>>(offloaded.stage), N);
    b = block_of(1.0f);
    plugin_effect_process(offloaded, b.data(), BLOCK_FRAMES);
    // The worker's first input was the 0.5 block left by the in-place stage, halved again to 0.25.
    // The 1.0 block just sent is not out yet.
    EXPECT_EQ(b, block_of(0.25f));
}

}  // namespace
}  // namespace tessel
