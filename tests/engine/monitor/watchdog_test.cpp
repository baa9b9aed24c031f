// Watchdog ticks driven by hand: source and output rate checks, the feed-starved skip, orphan speaker
// streams and glitch lines with the worst lateness.
#include "engine/monitor/watchdog.h"

#include <gtest/gtest.h>

#include "core/health_counters.h"
#include "core/log.h"

namespace tessel {
namespace {

// Filtering by target as well as level keeps warnings from other modules out of the exact line
// counts below.
std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& e : log::get_logs())
        if (e.level == log::Level::Warn && e.target == WATCHDOG_LOG_TARGET) out.push_back(e.message);
    return out;
}

// starts_with yields a bool, which adds 0 or 1 to the count.
std::size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.starts_with(prefix);
    return n;
}

// A stereo 48 kHz source with all counters at zero. The counters are shared, so a test can keep
// its copy of the probe, raise a counter and have the watchdog see it at the next tick.
SourceProbe source(bool fed) {
    SourceProbe p;
    p.name = "mic:USB Mic@48000->48000 out=spk";
    p.output_id = "spk";
    p.xrun_samples = new_shared_counter();
    p.stalled_samples = new_shared_counter();
    p.trimmed_samples = new_shared_counter();
    p.consumed_samples = new_shared_counter();
    p.ring_level = new_shared_counter();
    p.channels = 2;
    p.target_level = 1024;
    p.sample_rate = 48000;
    // The feed counters are optional. Without them a report ends at ring_level_samples, and with
    // them it also carries fed_frames and dropped_samples.
    if (fed) {
        p.fed_samples = new_shared_counter();
        p.dropped_samples = new_shared_counter();
    }
    return p;
}

OutputProbe output() {
    OutputProbe o;
    o.name = "out=spk";
    o.block_counter = new_shared_counter();
    o.sample_rate = 48000;
    return o;
}

class WatchdogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This count is global to the process, so a value left by another test would show up here
        // as orphan streams.
        LIVE_SPEAKER_STREAMS = 0;
        log::clear_logs();
    }
};

// The first tick has no earlier reading to compare with and stays quiet. Three ticks over a source
// that never moves therefore give two lines.
TEST_F(WatchdogTest, SilentSourceIsReportedFromTheSecondTick) {
    Watchdog dog({source(false)}, {});
    dog.tick(1.0);
    EXPECT_TRUE(warnings().empty());
    dog.tick(1.0);
    dog.tick(1.0);
    const auto lines = warnings();
    ASSERT_EQ(lines.size(), 2u);
    // Expected frames are the sample rate times the elapsed seconds: 48000 * 1.0 = 48000.
    EXPECT_EQ(lines[0],
              "source rate anomaly source=mic:USB Mic@48000->48000 out=spk consumed_frames=0 expected_frames=48000 "
              "trimmed_samples=0 xrun_samples=0 stalled_samples=0 ring_level_samples=0");
}

TEST_F(WatchdogTest, HealthySourceIsQuietAndFeedStarvedSourceIsSkipped) {
    auto healthy = source(true);
    auto starved = source(true);
    Watchdog dog({healthy, starved}, {});
    dog.tick(1.0);
    // Counters are in samples and the check is in frames: 96000 samples / 2 channels = 48000
    // frames, just what one second needs.
    healthy.consumed_samples->fetch_add(96000);
    healthy.fed_samples->fetch_add(96000);
    // The starved source consumed nothing and has underruns, yet it is skipped: its feed brought
    // too little, so the shortfall did not arise at the reading side.
    starved.fed_samples->fetch_add(2 * 40000);  // 40000 fed < 48000 - 1024 expected
    starved.xrun_samples->fetch_add(5000);
    starved.dropped_samples->fetch_add(10);
    dog.tick(1.0);
    EXPECT_TRUE(warnings().empty());
    healthy.consumed_samples->fetch_add(96000);
    healthy.fed_samples->fetch_add(96000);
    // Consumption is again at the full rate, so the three dropped samples alone cause this report.
    // The starved source got no feed at all in this second and stays skipped, which leaves one
    // line.
    healthy.dropped_samples->fetch_add(3);
    dog.tick(1.0);
    const auto lines = warnings();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("fed_frames=48000 dropped_samples=3")) << lines[0];
}

// One second at 48000 Hz is 48000 / 1024 = 46.875 blocks, shown as 47 in the line. 47 blocks are
// 0.125 off and pass; 44 are 2.875 off, beyond the limit of 1.5.
TEST_F(WatchdogTest, OutputBlockRateLimitIsOneAndAHalfBlocks) {
    for (auto [blocks, reported] : {std::pair{47u, false}, std::pair{44u, true}}) {
        log::clear_logs();
        auto o = output();
        // A new watchdog per case starts without a reading, so the first tick only takes the
        // baseline and the second one judges the blocks added in between.
        Watchdog dog({}, {o});
        dog.tick(1.0);
        o.block_counter->fetch_add(blocks);
        dog.tick(1.0);
        const auto lines = warnings();
        EXPECT_EQ(count_starting(lines, "output block rate anomaly"), reported ? 1u : 0u) << blocks;
        if (reported) {
            EXPECT_EQ(lines[0], "output block rate anomaly output=out=spk blocks=44 expected_blocks=47");
        }
    }
}

TEST_F(WatchdogTest, OrphanSpeakerStreamsAreReportedEveryTick) {
    auto a = output(), b = output();
    a.device = SpeakerDeviceCounters{new_shared_counter(), new_shared_counter(), new_shared_counter(), nullptr, 0};
    b.device = a.device;
    // Three live streams against two outputs that have a device leave one without an owner. This
    // check compares current values and needs no baseline, so the first tick reports too.
    LIVE_SPEAKER_STREAMS = 3;
    Watchdog dog({}, {a, b});
    dog.tick(1.0);
    dog.tick(1.0);
    const auto lines = warnings();
    // Counted by prefix, since the idle outputs may add block rate lines of their own.
    EXPECT_EQ(count_starting(lines, "orphan speaker streams live_speaker_streams=3 speaker_outputs=2"), 2u);
    // SetUp resets the count for this fixture alone; other tests in the same process would see the
    // 3.
    LIVE_SPEAKER_STREAMS = 0;
}

TEST_F(WatchdogTest, GlitchLinesCarryTheWorstLatenessAndNeverNameTheMaximum) {
    Watchdog dog({}, {});
    dog.tick(1.0);
    // The health counters are global and keep growing, so the watchdog reports the difference
    // since its last tick. The total depends on what ran before, which is why the check stops at
    // "total=".
    pipeline_health.CLOCK_LATE_BLOCKS.fetch_add(2);
    raise_clock_late_max_us(3000);
    // Raising keeps the larger value, so 5000 is the worst of this interval.
    raise_clock_late_max_us(5000);
    dog.tick(1.0);
    auto lines = warnings();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("audio glitch counter=CLOCK_LATE_BLOCKS delta=2 total=")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" worst_late_us=5000")) << lines[0];
    log::clear_logs();
    pipeline_health.STREAM_ERRORS.fetch_add(1);
    dog.tick(1.0);
    lines = warnings();
    ASSERT_EQ(lines.size(), 1u);
    // The tick before took the 5000 with it: lateness is per interval, and a glitch without a late
    // block shows 0.
    EXPECT_TRUE(lines[0].ends_with(" worst_late_us=0")) << lines[0];
    EXPECT_EQ(lines[0].find("CLOCK_LATE_MAX_US"), std::string::npos);
}

TEST_F(WatchdogTest, SpeakerTargetChangesAreToldOnceEach) {
    auto o = output();
    // 3072 frames is the value the first tick finds and takes as its starting point without a
    // line.
    auto target = std::make_shared<std::atomic<std::int64_t>>(3072);
    o.device = SpeakerDeviceCounters{new_shared_counter(), new_shared_counter(), new_shared_counter(), target, 0};
    // One live stream matches the one output with a device, so no orphan is counted.
    LIVE_SPEAKER_STREAMS = 1;
    Watchdog dog({}, {o});
    dog.tick(1.0);
    target->store(5120);  // the render callback deepened the ring after an underrun
    dog.tick(1.0);
    // The target is the same as at the previous tick, so this one adds no line.
    dog.tick(1.0);
    target->store(4096);  // and gave a step back after a quiet period
    dog.tick(1.0);
    std::vector<std::string> lines;
    for (const auto& e : log::get_logs())
        if (e.level == log::Level::Info && e.target == WATCHDOG_LOG_TARGET) lines.push_back(e.message);
    ASSERT_EQ(lines.size(), 2u);
    // Milliseconds are cut, not rounded: 5120 / 48000 s is 106.67 ms and gives 106, and 4096 /
    // 48000 s is 85.33 ms and gives 85.
    EXPECT_EQ(lines[0], "speaker buffer target raised output=out=spk target_frames=5120 previous_frames=3072 target_ms=106");
    EXPECT_EQ(lines[1], "speaker buffer target lowered output=out=spk target_frames=4096 previous_frames=5120 target_ms=85");
    LIVE_SPEAKER_STREAMS = 0;
}

TEST_F(WatchdogTest, ASecondWithGlitchesTellsWhatTheSinkBlocksCost) {
    auto info_lines = [] {
        std::vector<std::string> out;
        for (const auto& e : log::get_logs())
            if (e.level == log::Level::Info && e.target == WATCHDOG_LOG_TARGET) out.push_back(e.message);
        return out;
    };
    Watchdog dog({}, {});
    dog.tick(1.0);
    // The second argument is the time budget in nanoseconds: 1024 frames at 48000 Hz last 21.333
    // ms. Nine blocks of 40 us stay far below it.
    for (int i = 0; i < 9; ++i) note_sink_block_cost(40'000, 21'333'333);
    dog.tick(1.0);
    EXPECT_TRUE(info_lines().empty()) << "a quiet second says nothing";
    for (int i = 0; i < 9; ++i) note_sink_block_cost(40'000, 21'333'333);
    // The one block over budget. Among ten blocks it also decides p99, while p50 stays with the
    // nine short ones.
    note_sink_block_cost(30'000'000, 21'333'333);
    // The underrun is what makes this tick speak. Its line counts 10 blocks and not 19, so the
    // quiet tick before has already cleared its nine.
    pipeline_health.OUTPUT_UNDERRUN_SAMPLES.fetch_add(480);
    dog.tick(1.0);
    const auto lines = info_lines();
    ASSERT_EQ(lines.size(), 1u);
    // Bucket ends: 40 us falls in [32768, 40960) ns, 30 ms in [29360128, 33554432).
    EXPECT_EQ(lines[0], "sink block processing time blocks=10 over_budget_blocks=1 p50_us=40 p99_us=33554 max_us=33554");
}

TEST_F(WatchdogTest, ThreadStopsOnRequest) {
    auto worker = spawn_watchdog_thread({source(false)}, {output()});
    ASSERT_TRUE(worker);
    // The clock starts after the spawn, so only the stop request and the join are timed.
    const auto start = std::chrono::steady_clock::now();
    stop_and_join_worker(*worker);
    // Seen within one sleep slice; how soon is measured by bench/engine (worker_stop_bench), the limit here only
    // leaves room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace tessel
