// The monotonic clock wall-clock pacers read and sleep on; tests substitute a virtual one.
// The system clock is std::chrono::steady_clock with a real sleep.
#pragma once

#include <chrono>

namespace tessel {

class PacerClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~PacerClock() = default;
    virtual time_point now() = 0;
    virtual void sleep_until(time_point deadline) = 0;
};

// The process's monotonic clock.
PacerClock& system_pacer_clock();

}  // namespace tessel
