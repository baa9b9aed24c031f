// Wall-clock pacing on a virtual clock: periods, first block, lateness counting, catch-up and restart.
#include "engine/rt/wall_clock_pacer.h"

#include <gtest/gtest.h>

#include "core/health_counters.h"
#include "engine/virtual_pacer_clock.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;

// A period is 1024 frames at the given rate, cut down to whole nanoseconds: 1024 / 44100 s is
// 23'219'954.6 ns and gives 23'219'954. A rate of 0 counts as 1 Hz, which gives 1024 s instead of
// a division by zero.
TEST(WallClockPacer, PeriodsFollowTheRate) {
    EXPECT_EQ(WallClockPacer(48000, 0).period(), 21'333'333ns);
    EXPECT_EQ(WallClockPacer(44100, 0).period(), 23'219'954ns);
    EXPECT_EQ(WallClockPacer(0, 0).period(), 1024s);
    EXPECT_EQ(WallClockPacer(48000, NETSENDER_LAG_PERIODS).max_lag(), 8 * 21'333'333ns);
}

TEST(WallClockPacer, FirstBlockIsImmediateThenOnePeriodApart) {
    test::VirtualPacerClock clock;
    WallClockPacer pacer(48000, 0, clock);
    std::atomic<bool> stop{false};
    const auto start = clock.now();
    EXPECT_TRUE(pacer.wait_next_block(stop));
    EXPECT_EQ(clock.now(), start);
    // The first wait sets the deadline one period after the start, and the next wait sleeps until
    // exactly then.
    EXPECT_EQ(*pacer.deadline(), start + 21'333'333ns);
    EXPECT_TRUE(pacer.wait_next_block(stop));
    EXPECT_EQ(clock.now(), start + 21'333'333ns);
    stop = true;
    EXPECT_FALSE(pacer.wait_next_block(stop));
}

TEST(WallClockPacer, LatenessIsCountedFromTwoMilliseconds) {
    for (auto [late, counted] : {std::pair{1500us, 0u}, std::pair{2000us, 1u}}) {
        test::VirtualPacerClock clock;
        WallClockPacer pacer(48000, 0, clock);
        std::atomic<bool> stop{false};
        pacer.wait_next_block(stop);
        const auto before = pipeline_health.CLOCK_LATE_BLOCKS.load();
        // The health counters are shared by the whole process, so the count is compared as a
        // difference and the maximum is reset.
        pipeline_health.CLOCK_LATE_MAX_US.store(0);
        // The second block is due one period after the first, so this step makes it late by
        // exactly `late`.
        clock.advance(pacer.period() + late);
        pacer.wait_next_block(stop);
        EXPECT_EQ(pipeline_health.CLOCK_LATE_BLOCKS.load() - before, counted);
        if (counted) {
            EXPECT_GE(pipeline_health.CLOCK_LATE_MAX_US.load(), 2000u);
        }
    }
}

TEST(WallClockPacer, MonitorRestartsAndNetSenderCatchesUp) {
    std::atomic<bool> stop{false};
    {
        test::VirtualPacerClock clock;
        WallClockPacer monitor(48000, MONITOR_LAG_PERIODS, clock);
        monitor.wait_next_block(stop);
        clock.advance(monitor.period() + 1ms);
        monitor.wait_next_block(stop);
        EXPECT_EQ(*monitor.deadline(), clock.now() + monitor.period());  // restarted from now
    }
    {
        test::VirtualPacerClock clock;
        WallClockPacer sender(48000, NETSENDER_LAG_PERIODS, clock);
        sender.wait_next_block(stop);
        const auto first_deadline = *sender.deadline();
        clock.advance(sender.period() * 4);  // three periods late
        const auto before = pipeline_health.CLOCK_LATE_BLOCKS.load();
        const auto t = clock.now();
        // With p for the period, the clock stands at 4p after the start and these waits serve the
        // deadlines 1p, 2p and 3p. Each lies in the past and counts as late, and the next deadline
        // becomes 4p.
        for (int i = 0; i < 3; ++i) sender.wait_next_block(stop);
        EXPECT_EQ(clock.now(), t);  // back to back, no sleep
        EXPECT_EQ(pipeline_health.CLOCK_LATE_BLOCKS.load() - before, 3u);
        EXPECT_EQ(*sender.deadline(), first_deadline + 3 * sender.period());
        sender.wait_next_block(stop);  // caught up: sleeps to the deadline
        EXPECT_EQ(clock.now(), first_deadline + 3 * sender.period());
        // The deadline is now 5p and the clock moves to 14p. Nine periods exceed the allowed lag
        // of eight, so the backlog is dropped and pacing restarts from now.
        clock.advance(sender.period() * 10);  // nine periods late
        sender.wait_next_block(stop);
        EXPECT_EQ(*sender.deadline(), clock.now() + sender.period());
    }
}

}  // namespace
}  // namespace tessel
