// Timer periods, ids and rescheduling of one CLAP instance's timers.
#include "plugins/clap/clap_timer_set.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

using namespace std::chrono_literals;
using Clock = ClapTimerSet::Clock;

// Time is passed in, so nothing waits. Timers 0 and 1 fire at 15 ms and are then due at 30 ms,
// which leaves timer 2 alone at 16 ms. Removing id 0 does not free it: the next id is 3, and
// timers 1, 2 and 3 remain.
TEST(ClapTimerSet, PeriodsBelowSixteenBecomeFifteenAndIdsAreNeverReused) {
    const Clock::time_point t0{};
    ClapTimerSet set;
    EXPECT_EQ(set.add(0, t0), 0u);
    EXPECT_EQ(set.add(15, t0), 1u);
    EXPECT_EQ(set.add(16, t0), 2u);
    std::vector<std::uint32_t> due;
    set.take_due(t0 + 15ms, due);
    EXPECT_EQ(due, (std::vector<std::uint32_t>{0, 1}));
    due.clear();
    set.take_due(t0 + 16ms, due);
    EXPECT_EQ(due, (std::vector<std::uint32_t>{2}));
    set.remove(0);
    set.remove(77);  // never given: no error
    EXPECT_EQ(set.add(20, t0), 3u);
    EXPECT_EQ(set.size(), 3u);
}

// At 100 ms a 15 ms timer has missed several periods but is reported once. Its next time is 100 +
// 15 = 115 ms, not 105 ms, the next multiple of its period.
TEST(ClapTimerSet, ALateTimerFiresOnceAndIsRescheduledFromNow) {
    const Clock::time_point t0{};
    ClapTimerSet set;
    set.add(15, t0);
    std::vector<std::uint32_t> due;
    set.take_due(t0 + 100ms, due);
    EXPECT_EQ(due.size(), 1u);
    due.clear();
    set.take_due(t0 + 114ms, due);
    EXPECT_TRUE(due.empty());
    set.take_due(t0 + 115ms, due);
    EXPECT_EQ(due.size(), 1u);
}

}  // namespace
}  // namespace tessel
