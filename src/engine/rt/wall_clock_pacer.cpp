// Wall-clock pacing: sleep to an absolute deadline that advances by exactly one period per block,
// count blocks that start 2 ms or more late, and keep or restart the schedule by the lag limit.
#include "engine/rt/wall_clock_pacer.h"

#include <algorithm>

#include "core/health_counters.h"

namespace tessel {

WallClockPacer::WallClockPacer(std::uint32_t rate, std::uint32_t max_lag_periods, PacerClock& clock)
    : period_(std::chrono::nanoseconds(1'024'000'000'000LL / std::max<std::uint32_t>(rate, 1))),
      max_lag_(period_ * max_lag_periods),
      sample_rate_(rate),
      clock_(&clock) {}

// real-time: the only blocking call is the sleep to the deadline.
bool WallClockPacer::wait_next_block(const std::atomic<bool>& stop) {
    if (stop.load(std::memory_order_acquire)) return false;
    const auto now = clock_->now();
    PacerClock::time_point base;
    if (!deadline_) {
        base = now;
    } else if (now < *deadline_) {
        clock_->sleep_until(*deadline_);
        base = *deadline_;
    } else {
        const auto late = now - *deadline_;
        if (late >= std::chrono::milliseconds(2)) {
            pipeline_health.CLOCK_LATE_BLOCKS.fetch_add(1, std::memory_order_relaxed);
            raise_clock_late_max_us(
                std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(late).count()));
        }
        base = late <= max_lag_ ? *deadline_ : now;
    }
    deadline_ = base + period_;
    return !stop.load(std::memory_order_acquire);
}

}  // namespace tessel
