// The incoming-stream registry: group hashing, prefill of new producers and new sources, ring overruns, resets,
// buffer depth, reads of selections by index as lanes come and go, and a producer thread racing a block thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/health_counters.h"
#include "streams/incoming_stream_registry.h"
#include "streams/stream_source.h"
#include "support/alloc_counter.h"
#include "support/eventually.h"

namespace tessel {
namespace {

std::vector<float> ones(std::size_t n, float v = 1.0f) { return std::vector<float>(n, v); }

TEST(StreamRegistryTest, GroupHashIsFnv1aOfThePartBeforeTheColon) {
    EXPECT_EQ(stream_group_hash("P:0"), 0xaf640d4c86023fcfull);
    EXPECT_EQ(stream_group_hash("P:1"), stream_group_hash("P:0"));
    EXPECT_EQ(stream_group_hash("0"), 0xcbf29ce484222325ull);
    EXPECT_EQ(stream_group_hash("1"), stream_group_hash("0"));
    EXPECT_EQ(stream_group_hash(":7"), stream_group_hash("0"));
    EXPECT_NE(stream_group_hash("Q:0"), stream_group_hash("P:0"));
}

TEST(StreamRegistryTest, NewProducerLinesUpWithTheMostAdvancedOfItsGroup) {
    for (const auto& [first, expected] : {std::pair<std::uint16_t, std::size_t>{10, 2920}, {6, 0}, {8, 1000}}) {
        SCOPED_TRACE(first);
        IncomingStreamRegistry reg(LAN_STREAM_JITTER, 48000);
        auto source = reg.attach_stream_source(48000, true);
        auto p = reg.register_stream_producer("P:0", 0);
        p->push_stream_frame(6, 1, ones(40));
        p->push_stream_frame(7, 1, ones(960));  // now expects 8, frames of 960, 1000 samples in the lane
        EXPECT_EQ(source.lane_level("P:0"), 1000u);
        reg.register_stream_producer("P:1", first);
        EXPECT_EQ(source.lane_level("P:1"), expected);
        // Another group is not a reference.
        reg.register_stream_producer("Q:0", 10);
        EXPECT_EQ(source.lane_level("Q:0"), 0u);
    }
}

TEST(StreamRegistryTest, PrefillOfANewProducerIsAtMostHalfTheRing) {
    IncomingStreamRegistry reg(LAN_STREAM_JITTER, 48000);
    auto source = reg.attach_stream_source(48000, true);
    auto p = reg.register_stream_producer("0", 0);
    p->push_stream_frame(0, 1, ones(960));
    reg.register_stream_producer("1", 200);  // 199 frames ahead
    EXPECT_EQ(source.lane_level("1"), 48000u);
}

TEST(StreamRegistryTest, AttachPrefillsTheMostAdvancedProducersOnly) {
    IncomingStreamRegistry reg(LAN_STREAM_JITTER, 48000);
    auto a = reg.register_stream_producer("0", 0);
    auto b = reg.register_stream_producer("1", 0);
    auto silent = reg.register_stream_producer("x:0", 0);
    a->push_stream_frame(4, 1, ones(960));  // expects 5
    b->push_stream_frame(3, 1, ones(960));  // expects 4
    auto source = reg.attach_stream_source(48000, true);
    EXPECT_EQ(source.lane_level("0"), 960u);
    EXPECT_EQ(source.lane_level("1"), 0u);
    EXPECT_EQ(source.lane_level("x:0"), 0u);
}

TEST(StreamRegistryTest, SamplesThatDoNotFitAreCounted) {
    StreamJitterSettings small = LAN_STREAM_JITTER;
    small.ring_capacity = 1000;
    IncomingStreamRegistry reg(small, 48000);
    auto source = reg.attach_stream_source(48000, true);
    auto p = reg.register_stream_producer("0", 0);
    const auto before = pipeline_health.NET_RING_OVERRUN_SAMPLES.load();
    p->push_stream_frame(0, 1, ones(1001));
    EXPECT_EQ(pipeline_health.NET_RING_OVERRUN_SAMPLES.load() - before, 1u);
    p->push_stream_frame(1, 1, ones(300));
    EXPECT_EQ(pipeline_health.NET_RING_OVERRUN_SAMPLES.load() - before, 301u);
    // Mono lanes take odd-length pushes whole.
    IncomingStreamRegistry reg2(LAN_STREAM_JITTER, 48000);
    auto source2 = reg2.attach_stream_source(48000, true);
    auto q = reg2.register_stream_producer("0", 0);
    q->push_stream_frame(0, 1, ones(961));
    EXPECT_EQ(source2.lane_level("0"), 961u);
}

TEST(StreamRegistryTest, ResetRemoveAndClear) {
    IncomingStreamRegistry reg(LAN_STREAM_JITTER, 48000);
    auto source = reg.attach_stream_source(48000, true);
    reg.register_stream_producer("0", 0);
    reg.push_stream_samples_by_key("0", ones(100));
    EXPECT_EQ(source.lane_level("0"), 100u);
    reg.push_stream_samples_by_key("9", ones(100));  // no producer: nothing
    EXPECT_FALSE(source.lane_level("9"));
    reg.reset_incoming_stream("0");
    EXPECT_FALSE(source.lane_level("0"));
    reg.push_stream_samples_by_key("0", ones(100));
    EXPECT_FALSE(source.lane_level("0"));

    reg.register_stream_producer("1", 0);
    reg.remove_stream_source("1");
    reg.push_stream_samples_by_key("1", ones(50));
    EXPECT_EQ(source.lane_level("1"), 0u);  // the lane stays, fed by nobody

    reg.clear_stream_registry();
    EXPECT_FALSE(reg.stream_buffer_depth());
}

TEST(StreamRegistryTest, EachAttachedSourceCountsOnceInTheDemandWhereverItIsMoved) {
    auto demand = std::make_shared<StreamDemand>();
    IncomingStreamRegistry reg(TTS_STREAM_JITTER, 24000, StreamRegistryCells{demand, nullptr, nullptr, nullptr});
    std::optional<StreamSource> a(reg.attach_stream_source(48000, true));
    EXPECT_EQ(demand->consumers(), 1u);
    std::vector<StreamSource> moved;
    moved.push_back(std::move(*a));
    StreamSource b = reg.attach_stream_source(48000, true);
    b = std::move(moved.back());  // b's own count goes, the moved one stays
    EXPECT_EQ(demand->consumers(), 1u);
    a.reset();
    moved.clear();
    EXPECT_EQ(demand->consumers(), 1u);
    b.release_demand();
    EXPECT_EQ(demand->consumers(), 0u);
    {
        StreamSource c = reg.attach_stream_source(48000, true);
        StreamSource d(std::move(c));
        EXPECT_EQ(demand->consumers(), 1u);
    }
    EXPECT_EQ(demand->consumers(), 0u);
}

TEST(StreamRegistryTest, BufferDepthIsTheLargestTargetOfTheLiveSources) {
    IncomingStreamRegistry reg(LAN_STREAM_JITTER, 48000);
    EXPECT_FALSE(reg.stream_buffer_depth());
    auto a = reg.attach_stream_source(48000, true);
    {
        auto b = reg.attach_stream_source(48000, true);
        EXPECT_EQ(reg.stream_buffer_depth(), 2880u);
        // Grow b's target: prime, then three underrun blocks, then a good block.
        auto p = reg.register_stream_producer("0", 0);
        std::vector<float> block(1024);
        p->push_stream_frame(0, 1, ones(2900));
        for (int i = 0; i < 5; ++i) b.pull_stream_block(block);  // two blocks play, then three underrun blocks
        p->push_stream_frame(1, 1, ones(7000));
        b.pull_stream_block(block);
        EXPECT_EQ(b.target(), 6432u);
        EXPECT_EQ(reg.stream_buffer_depth(), 6432u);
    }
    EXPECT_EQ(reg.stream_buffer_depth(), 2880u);  // b is gone; its registration is pruned
}

}  // namespace

// The registrations' lock as a producer holds it while it builds lanes (allocating).
struct IncomingStreamRegistryProbe {
    static std::mutex& registrations(IncomingStreamRegistry& registry) { return registry.registrations_lock_; }
};

namespace {

TEST(StreamRegistryTest, BufferDepthNeverWaitsForAProducerAndAnswersTheDepthLastRead) {
    IncomingStreamRegistry reg(LAN_STREAM_JITTER, 48000);
    auto a = reg.attach_stream_source(48000, true);
    ASSERT_EQ(reg.stream_buffer_depth(), 2880u);
    std::promise<void> held, release;
    std::thread producer([&] {
        std::lock_guard hold(IncomingStreamRegistryProbe::registrations(reg));
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    auto asked = std::async(std::launch::async, [&] { return reg.stream_buffer_depth(); });
    const bool answered = asked.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    release.set_value();
    producer.join();
    ASSERT_TRUE(answered) << "the read waited for the producer";
    EXPECT_EQ(asked.get(), 2880u);
}

TEST(StreamRegistryTest, ReadAndMixUseTheLatestOutputOfEachLane) {
    IncomingStreamRegistry reg(LAN_STREAM_JITTER, 48000);
    auto source = reg.attach_stream_source(48000, false, {{0, "P:1"}, {0, "P:0"}, {1, "P:"}, {1, "Q"}, {0, "nope"}});
    auto p0 = reg.register_stream_producer("P:0", 0);
    auto p1 = reg.register_stream_producer("P:1", 0);
    p0->push_stream_frame(0, 1, ones(4000, 0.25f));
    p1->push_stream_frame(0, 1, ones(4000, 0.5f));
    std::vector<float> stereo(2048);
    source.pull_stream_block(stereo);
    // Past the resampler's start-up, a constant comes out as that constant.
    EXPECT_NEAR(stereo[2000], 0.75f, 1e-3);
    EXPECT_NEAR(stereo[2001], 0.75f, 1e-3);

    std::vector<float> mono(1024, 9.0f);
    source.read_stream_block(0, mono);
    EXPECT_NEAR(mono[1000], 0.5f, 1e-3);
    std::vector<float> two(2048, 9.0f);
    source.read_stream_block(1, two);
    EXPECT_NEAR(two[2000], 0.25f, 1e-3);
    EXPECT_EQ(two[2000], two[2001]);
    source.mix_stream_blocks(2, two);
    EXPECT_NEAR(two[2001], 0.75f, 1e-3);
    source.mix_stream_blocks(3, two);
    EXPECT_TRUE(std::all_of(two.begin(), two.end(), [](float x) { return x == 0.0f; }));
    for (const std::size_t missing : {std::size_t(4), std::size_t(5)}) {
        std::vector<float> small(500, 9.0f);
        source.read_stream_block(missing, small);
        EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](float x) { return x == 0.0f; }));
    }
}

// A selection is bound to its lanes by index when they come, and the indices follow them as lanes before them
// come and go (lanes stay in key order); the consumer's read mixes a prefix selection and reads any other.
TEST(StreamRegistryTest, SelectionsFollowTheirLanesAsOthersComeAndGo) {
    IncomingStreamRegistry reg(LAN_STREAM_JITTER, 48000);
    auto source = reg.attach_stream_source(48000, false, {{0, "P:1"}, {1, "P:"}, {0, "nope"}});
    auto p1 = reg.register_stream_producer("P:1", 0);
    auto a0 = reg.register_stream_producer("A:0", 0);  // sorts before both P lanes
    auto p0 = reg.register_stream_producer("P:0", 0);
    p0->push_stream_frame(0, 1, ones(6000, 0.25f));
    p1->push_stream_frame(0, 1, ones(6000, 0.5f));
    a0->push_stream_frame(0, 1, ones(6000, 2.0f));
    std::vector<float> block(1024);
    const auto read = [&](std::size_t selection) {
        std::vector<float> out(1024, 9.0f);
        source.read_selection_block(selection, out);
        return out[1000];
    };
    struct Step {
        const char* reset;  // the key reset before the block, if any
        float p1, prefix;   // what selections 0 and 1 then read
    };
    for (const Step& step : {Step{nullptr, 0.5f, 0.75f}, Step{"A:0", 0.5f, 0.75f}, Step{"P:1", 0.0f, 0.25f}}) {
        SCOPED_TRACE(step.reset ? step.reset : "none");
        if (step.reset) reg.reset_incoming_stream(step.reset);
        source.pull_stream_block(block);
        EXPECT_NEAR(read(0), step.p1, 1e-3);
        EXPECT_NEAR(read(1), step.prefix, 1e-3);
        EXPECT_EQ(read(2), 0.0f);
    }
}

// A producer thread registering, pushing and resetting while a block thread pulls (run under TSan as well).
TEST(StreamRegistryTest, ProducerAndBlockThreadRunSideBySide) {
    IncomingStreamRegistry reg(LAN_STREAM_JITTER, 48000);
    auto source = reg.attach_stream_source(48000, true);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        const auto chunk = ones(960, 0.1f);
        for (int round = 0; round < 20; ++round) {
            auto p = reg.register_stream_producer(std::to_string(round % 3), 0);
            for (std::uint16_t s = 0; s < 50; ++s) p->push_stream_frame(s, 1, chunk);
            if (round % 4 == 3) reg.reset_incoming_stream(std::to_string(round % 3));
        }
        done = true;
    });
    std::vector<float> block(2048);
    int pulls = 0;
    while (!done.load() || pulls < 10) {
        source.pull_stream_block(block);
        for (float x : block) ASSERT_TRUE(std::isfinite(x));
        ++pulls;
    }
    producer.join();
    EXPECT_GE(pulls, 10);
}

// A source has lanes only for the streams its selections read: a stream nobody plays costs no ring and no
// conversion, at registration as at attach, and a source without selections reads every stream.
TEST(StreamRegistryTest, LanesAreMadeOnlyForKeysASelectionReads) {
    IncomingStreamRegistry reg(LAN_STREAM_JITTER, 48000);
    auto early = reg.register_stream_producer("P:0", 0);
    auto chosen = reg.attach_stream_source(48000, false, {{0, "P:1"}, {1, "Q:"}});
    auto everything = reg.attach_stream_source(48000, false, {{1, ""}});
    auto unselected = reg.attach_stream_source(48000, false);
    for (const char* key : {"P:1", "P:2", "Q:0", "R:0"}) reg.register_stream_producer(key, 0);
    struct Case {
        StreamSource* source;
        const char* what;
        std::vector<std::string> lanes;
    };
    for (const Case& c : {Case{&chosen, "chosen", {"P:1", "Q:0"}},
                          Case{&everything, "prefix \"\"", {"P:0", "P:1", "P:2", "Q:0", "R:0"}},
                          Case{&unselected, "no selections", {"P:0", "P:1", "P:2", "Q:0", "R:0"}}}) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> found;
        for (const char* key : {"P:0", "P:1", "P:2", "Q:0", "R:0"})
            if (c.source->lane_level(key)) found.emplace_back(key);
        EXPECT_EQ(found, c.lanes);
    }
}

// A new stream's lane (its ring and its resampler) is built before the source's lane map is taken: a block that
// finds the map busy repeats its last block, so a join or a restart must hold it for the insertion only. The
// test holds the map itself and sees the registration build the lane while it waits for the map.
TEST(StreamRegistryTest, ANewLaneIsBuiltOutsideTheLaneMapLock) {
    IncomingStreamRegistry reg(LAN_STREAM_JITTER, 48000);
    auto source = reg.attach_stream_source(44100, true);
    auto held = source.hold_lanes();
    const std::uint64_t before = test::process_allocated_bytes();
    std::thread producer([&] { reg.register_stream_producer("P:0", 0); });
    const std::uint64_t ring_bytes = LAN_STREAM_JITTER.ring_capacity * sizeof(float);
    const bool built = test::eventually([&] { return test::process_allocated_bytes() - before >= ring_bytes; },
                                        std::chrono::seconds(3));
    held.unlock();
    producer.join();
    EXPECT_TRUE(built) << "the lane's ring was made only once the lane map was free";
    EXPECT_TRUE(source.lane_level("P:0").has_value());
}

// real-time: the block thread's pull and reads allocate nothing while streams join, restart and leave between
// its blocks (the producer side runs on a thread of its own, as the receive tasks do).
TEST(StreamRegistryTest, TheSinkPathAllocatesNothingWhileStreamsComeAndGo) {
    IncomingStreamRegistry reg(LAN_STREAM_JITTER, 48000);
    auto source = reg.attach_stream_source(48000, true, {{0, "P:0"}, {1, "P:"}, {1, ""}});
    const auto producer_side = [&](int round) {
        std::thread([&reg, round] {
            const std::string key = "P:" + std::to_string(round % 3);
            auto p = reg.register_stream_producer(key, 0);
            for (std::uint16_t s = 0; s < 8; ++s) p->push_stream_frame(s, 1, ones(960, 0.1f));
            if (round % 4 == 3) reg.reset_incoming_stream(key);
        }).join();
    };
    std::vector<float> block(2048), named(2048);
    for (int round = 0; round < 4; ++round) {  // lanes and groups reach their largest count once
        producer_side(round);
        source.pull_stream_block(block);
    }
    std::uint64_t allocations = 0;
    for (int round = 0; round < 24; ++round) {
        producer_side(round);
        test::AllocationScope scope;
        for (int b = 0; b < 3; ++b) {
            source.pull_stream_block(block);
            for (std::size_t selection = 0; selection < 3; ++selection) source.read_selection_block(selection, named);
        }
        allocations += scope.count();
    }
    EXPECT_EQ(allocations, 0u);
}

}  // namespace
}  // namespace tessel
