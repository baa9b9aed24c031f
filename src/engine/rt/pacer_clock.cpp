// The steady-clock implementation of the pacer clock.
// Used by every wall-clock pacer outside tests.
#include "engine/rt/pacer_clock.h"

#include <thread>

namespace tessel {

namespace {
class SystemPacerClock final : public PacerClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_until(time_point deadline) override { std::this_thread::sleep_until(deadline); }
};
}  // namespace

// Never destroyed: sink threads that a never-joined audio thread stops may still sleep on it at process exit.
PacerClock& system_pacer_clock() {
    static SystemPacerClock* const clock = new SystemPacerClock();
    return *clock;
}

}  // namespace tessel
