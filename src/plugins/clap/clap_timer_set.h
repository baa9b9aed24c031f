// The timers one CLAP instance has registered: periods below 16 ms become 15 ms (the tick is the floor of
// their resolution), ids count up from 0 and are never reused, a late timer fires once and is rescheduled from
// now. Used on the UI main thread by the host callbacks and the registry tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace tessel {

class ClapTimerSet {
public:
    using Clock = std::chrono::steady_clock;

    // The new timer's id.
    std::uint32_t add(std::uint32_t period_ms, Clock::time_point now);
    // Removes every timer with that id (none is no error).
    void remove(std::uint32_t id);
    // Appends the ids of the timers due at `now` to `due`, in registration order, and reschedules them.
    void take_due(Clock::time_point now, std::vector<std::uint32_t>& due);

    std::size_t size() const { return timers_.size(); }

private:
    struct Timer {
        std::chrono::milliseconds period;
        Clock::time_point next_due;
        std::uint32_t id;
    };
    std::vector<Timer> timers_;
    std::uint32_t next_id_ = 0;
};

}  // namespace tessel
