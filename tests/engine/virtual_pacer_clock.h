// A pacer clock that tests move by hand: sleeping jumps straight to the deadline.
// Lets sink loops, pacers and long runs execute as fast as the CPU allows, deterministically.
#pragma once

#include <atomic>
#include <functional>

#include "engine/rt/pacer_clock.h"

namespace tessel::test {

class VirtualPacerClock final : public PacerClock {
public:
    time_point now() override { return time_point(std::chrono::nanoseconds(now_ns_.load())); }
    void sleep_until(time_point deadline) override {
        const auto target = deadline.time_since_epoch().count();
        if (target > now_ns_.load()) now_ns_.store(target);
        if (on_sleep) on_sleep(now());
    }
    void advance(std::chrono::nanoseconds d) { now_ns_.fetch_add(d.count()); }

    // Called after every sleep with the new time (tests feed sources from it).
    std::function<void(time_point)> on_sleep;

private:
    std::atomic<std::int64_t> now_ns_{1'000'000'000};
};

}  // namespace tessel::test
