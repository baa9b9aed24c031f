// What one peer can repeat as fast as its data channels carry (identities that change, frames that do not decode)
// reaches the front-end and the log at a bounded rate: the first, then the 2nd, 4th, 8th, ... (the rule of the
// drop log), and besides at most one per interval, so that what a well-behaved peer does now and then always shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "async/clock.h"

namespace tessel::rtc {

class FloodGate {
public:
    explicit FloodGate(async::Clock::duration interval) : interval_(interval) {}

    // Any thread: counts one happening at `now`; true when it is to be told.
    bool pass(async::Clock::time_point now);
    std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

private:
    const async::Clock::duration interval_;
    std::atomic<std::uint64_t> count_{0};
    std::mutex lock_;
    bool told_ = false;
    async::Clock::time_point last_told_{};
};

}  // namespace tessel::rtc
