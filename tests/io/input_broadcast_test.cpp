// Input broadcast: slot exhaustion and reuse, command queue limits, close-and-reopen ordering, per-ring loss
// accounting, the blocking push and the retire-queue overflow.
#include "io/input_broadcast.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/health_counters.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;

struct Consumer {
    SampleRingConsumer ring;
    OpenedSlot slot;
};

Consumer open_consumer(InputBroadcast& b, std::size_t capacity = 4096) {
    auto [prod, cons] = new_sample_ring(capacity);
    auto opened = open_input_broadcast_slot(b, std::move(prod));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    return {std::move(cons), opened ? *opened : OpenedSlot{}};
}

TEST(InputBroadcast, ThirtyThirdConsumerIsRefusedUntilOneCloses) {
    auto [broadcast, bridge] = new_input_bridge();
    std::vector<Consumer> consumers;
    for (int i = 0; i < 32; ++i) consumers.push_back(open_consumer(broadcast));
    apply_input_bridge_commands(bridge);
    auto [prod, cons] = new_sample_ring(16);
    auto refused = open_input_broadcast_slot(broadcast, std::move(prod));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid graph: input broadcast slots exhausted");
    EXPECT_FALSE(cons.producer_alive());  // the ring producer was released
    EXPECT_TRUE(close_input_broadcast_slot(broadcast, 7));
    auto again = open_consumer(broadcast);
    EXPECT_EQ(again.slot.index, 7u);
}

TEST(InputBroadcast, CommandQueueFillsWhileTheProducerSleeps) {
    auto [broadcast, bridge] = new_input_bridge();
    std::vector<Consumer> consumers;
    for (int i = 0; i < 31; ++i) consumers.push_back(open_consumer(broadcast));  // 31 commands
    for (int i = 0; i < 48; ++i) {                                             // 96 more
        ASSERT_TRUE(close_input_broadcast_slot(broadcast, 0));
        consumers.push_back(open_consumer(broadcast));
    }
    ASSERT_TRUE(close_input_broadcast_slot(broadcast, 0));  // the 128th
    auto [prod, cons] = new_sample_ring(16);
    auto refused = open_input_broadcast_slot(broadcast, std::move(prod));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "audio stream error: input broadcast cmd queue full");
    EXPECT_FALSE(broadcast.used[0]);
    EXPECT_FALSE(cons.producer_alive());
    auto full = close_input_broadcast_slot(broadcast, 1);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().display(), "audio stream error: input broadcast cmd queue full");
    EXPECT_TRUE(broadcast.used[1]);
    apply_input_bridge_commands(bridge);  // the producer catches up
    EXPECT_EQ(open_consumer(broadcast).slot.index, 0u);
    EXPECT_TRUE(close_input_broadcast_slot(broadcast, 1));
}

TEST(InputBroadcast, CloseAndReopenBeforeTheProducerRunsSwapsInOrder) {
    auto [broadcast, bridge] = new_input_bridge();
    auto old_consumer = open_consumer(broadcast);
    std::vector<float> block(64, 1.0f);
    push_input_bridge(bridge, block);
    ASSERT_TRUE(close_input_broadcast_slot(broadcast, 0));
    auto new_consumer = open_consumer(broadcast);
    EXPECT_EQ(new_consumer.slot.index, 0u);
    push_input_bridge(bridge, block);
    EXPECT_EQ(old_consumer.ring.available(), 64u);  // nothing more for the old ring
    EXPECT_EQ(new_consumer.ring.available(), 64u);
    EXPECT_EQ(old_consumer.slot.fed->load(), 64u);
    drain_input_broadcast_queue(broadcast);
    EXPECT_FALSE(old_consumer.ring.producer_alive());  // released on the audio thread
}

TEST(InputBroadcast, ClosingUnknownIndicesQueuesNothing) {
    auto [broadcast, bridge] = new_input_bridge();
    EXPECT_TRUE(close_input_broadcast_slot(broadcast, 3));
    EXPECT_TRUE(close_input_broadcast_slot(broadcast, 32));
    EXPECT_TRUE(close_input_broadcast_slot(broadcast, 1000));
    EXPECT_FALSE(bridge.commands.try_pop());
}

TEST(InputBroadcast, OneFullRingLosesAloneAndOddBlocksLoseOneSample) {
    auto [broadcast, bridge] = new_input_bridge();
    auto small = open_consumer(broadcast, 100);
    auto large = open_consumer(broadcast, 4096);
    const auto before = pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES.load();
    std::vector<float> block(441, 0.5f);
    push_input_bridge(bridge, block);
    EXPECT_EQ(small.ring.available(), 100u);
    EXPECT_EQ(small.slot.dropped->load(), 341u);
    EXPECT_EQ(large.ring.available(), 440u);
    EXPECT_EQ(large.slot.fed->load(), 440u);
    EXPECT_EQ(large.slot.dropped->load(), 1u);
    EXPECT_EQ(pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES.load() - before, 342u);
}

// A consumer whose plan is gone before its slot is closed (a recorder that could not start) is not written to: it
// would overrun every block.
TEST(InputBroadcast, AConsumerThatIsGoneIsNotFed) {
    auto [broadcast, bridge] = new_input_bridge();
    auto [gone_prod, gone_cons] = new_sample_ring(1024);
    auto [kept_prod, kept_cons] = new_sample_ring(4096);
    ASSERT_TRUE(open_input_broadcast_slot(broadcast, std::move(gone_prod)).has_value());
    ASSERT_TRUE(open_input_broadcast_slot(broadcast, std::move(kept_prod)).has_value());
    gone_cons.release();
    const auto before = pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES.load();
    const std::vector<float> block(1024, 0.5f);
    for (int i = 0; i < 3; ++i) push_input_bridge(bridge, block);
    EXPECT_EQ(kept_cons.available(), 3u * 1024);
    EXPECT_EQ(pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES.load() - before, 0u);
    drain_input_broadcast_queue(broadcast);
}

// A microphone's frames go in whole, whatever their channel count: a mono fragment of odd length loses nothing,
// a three-channel ring with room for 100 samples takes 33 frames (99 samples), never a part of a frame.
TEST(InputBroadcast, BlocksGoInWholeFramesOfTheirChannelCount) {
    struct Case {
        std::size_t channels, samples, capacity, written;
    };
    for (const Case c : {Case{1, 441, 4096, 441}, Case{1, 441, 100, 100}, Case{3, 441, 100, 99}, Case{3, 441, 4096, 441},
                         Case{8, 8 * 37, 4096, 8 * 37}}) {
        auto [broadcast, bridge] = new_input_bridge();
        auto consumer = open_consumer(broadcast, c.capacity);
        const auto before = pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES.load();
        std::vector<float> block(c.samples, 0.25f);
        push_input_bridge(bridge, block, c.channels);
        EXPECT_EQ(consumer.ring.available(), c.written) << c.channels << " channels, " << c.samples;
        EXPECT_EQ(consumer.slot.fed->load(), c.written);
        EXPECT_EQ(consumer.slot.dropped->load(), c.samples - c.written);
        EXPECT_EQ(pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES.load() - before, c.samples - c.written);
    }
}

// A ring whose reader has not begun to read (its output's first block is still to come) is not fed, and nothing is
// counted lost; once the reader reads, it is.
TEST(InputBroadcast, ARingIsFedOnceItsReaderReads) {
    auto [broadcast, bridge] = new_input_bridge();
    auto consumer = open_consumer(broadcast);
    consumer.ring.set_reading(false);
    const auto before = pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES.load();
    std::vector<float> block(64, 1.0f);
    push_input_bridge(bridge, block, 2);
    EXPECT_EQ(consumer.ring.available(), 0u);
    EXPECT_EQ(consumer.slot.dropped->load(), 0u);
    EXPECT_EQ(pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES.load(), before);
    consumer.ring.set_reading(true);
    push_input_bridge(bridge, block, 2);
    EXPECT_EQ(consumer.ring.available(), 64u);
}

TEST(InputBroadcast, BlockingPushWaitsForRoomAndStopsOnPauseOrStop) {
    std::atomic<bool> stop{false}, pause{false};
    {
        auto [broadcast, bridge] = new_input_bridge();
        std::vector<float> block(64, 1.0f);
        push_input_bridge_blocking(bridge, block, stop, pause, 200us);  // no slot: returns at once
        auto c = open_consumer(broadcast, 100);
        auto gone = open_consumer(broadcast, 100);
        gone.ring.release();
        std::vector<float> big(250, 2.0f);
        std::thread reader([&] {
            std::vector<float> out(250);
            std::size_t got = 0;
            while (got < 250) got += c.ring.read(out.data() + got, 250 - got);
        });
        push_input_bridge_blocking(bridge, big, stop, pause, 200us);
        reader.join();
        EXPECT_EQ(c.slot.fed->load(), 250u);
        EXPECT_EQ(c.slot.dropped->load(), 0u);
        EXPECT_EQ(gone.slot.fed->load(), 0u);
    }
    {
        auto [broadcast, bridge] = new_input_bridge();
        auto c = open_consumer(broadcast, 100);
        pause = true;
        std::vector<float> block(64, 1.0f);
        push_input_bridge_blocking(bridge, block, stop, pause, 200us);
        EXPECT_EQ(c.ring.available(), 0u);
        pause = false;
        std::vector<float> big(150, 1.0f);
        // Stops the push once it has filled the ring and is waiting (a stop before the push began would end it
        // before it wrote anything).
        std::thread stopper([&] {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (c.ring.available() < 100 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(5ms);
            stop = true;
        });
        push_input_bridge_blocking(bridge, big, stop, pause, 200us);  // ring full at 100: waits until stopped
        stopper.join();
        EXPECT_EQ(c.ring.available(), 100u);
        EXPECT_EQ(c.slot.fed->load(), 0u);  // an interrupted slot's samples are not counted
    }
}

// The file reader's pace: the reader furthest ahead (least queued) is kept fed; one that stopped reading is not
// waited for.
TEST(InputBroadcast, BacklogIsTheLeastFilledAttachedRing) {
    auto [broadcast, bridge] = new_input_bridge();
    EXPECT_FALSE(input_bridge_backlog(bridge));
    auto a = open_consumer(broadcast, 1000);
    auto b = open_consumer(broadcast, 1000);
    std::vector<float> block(100, 1.0f);
    push_input_bridge(bridge, block);
    b.ring.skip(60);
    EXPECT_EQ(input_bridge_backlog(bridge), 40u);
    EXPECT_EQ(input_bridge_unplayed(bridge), 100u);  // what the end of a file waits for
    a.ring.release();
    EXPECT_EQ(input_bridge_backlog(bridge), 40u);
    EXPECT_EQ(input_bridge_unplayed(bridge), 40u);
}

// A reader whose ring is past half full and has no room for the block has stopped reading (a stalled or dead
// speaker): it loses the block, counted, and the reader that keeps up gets all of it at once, with no wait on the
// stalled one. At half full or with room for the block, the push still waits for room (below).
TEST(InputBroadcast, BlockingPushDoesNotWaitForAReaderThatStoppedReading) {
    std::atomic<bool> stop{false}, pause{false};
    auto [broadcast, bridge] = new_input_bridge();
    auto stalled = open_consumer(broadcast, 100);
    auto reading = open_consumer(broadcast, 1000);
    std::vector<float> fill(90, 1.0f);
    push_input_bridge(bridge, fill);
    reading.ring.skip(90);
    const auto before = pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES.load();
    std::vector<float> block(64, 2.0f);
    for (int i = 0; i < 3; ++i) push_input_bridge_blocking(bridge, block, stop, pause, 200us);  // returns: no wait
    EXPECT_EQ(reading.ring.available(), 192u);
    EXPECT_EQ(reading.slot.dropped->load(), 0u);
    EXPECT_EQ(stalled.ring.available(), 90u) << "not a part of a block either";
    EXPECT_EQ(stalled.slot.fed->load(), 90u);
    EXPECT_EQ(stalled.slot.dropped->load(), 192u);
    EXPECT_EQ(pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES.load() - before, 192u);
}

TEST(InputBroadcast, FullRetireQueueReleasesOnTheProducer) {
    auto [broadcast, bridge] = new_input_bridge();
    std::vector<Consumer> consumers;
    // 129 slots pass through index 0 and are retired without the audio thread draining.
    for (int i = 0; i < 130; ++i) {
        consumers.push_back(open_consumer(broadcast, 16));
        apply_input_bridge_commands(bridge);
        ASSERT_TRUE(close_input_broadcast_slot(broadcast, 0));
        apply_input_bridge_commands(bridge);
    }
    EXPECT_TRUE(consumers[0].ring.producer_alive());     // waiting in the retire queue
    EXPECT_FALSE(consumers[128].ring.producer_alive());  // released by the producer itself
    drain_input_broadcast_queue(broadcast);
    EXPECT_FALSE(consumers[0].ring.producer_alive());
}

}  // namespace
}  // namespace tessel
