// Timer bookkeeping for CLAP instances. Called on the UI main thread only.
#include "plugins/clap/clap_timer_set.h"

#include <algorithm>

namespace tessel {

// Keeps timers in a plain list in order of registration; the caller supplies the current time and
// collects due ids from take_due.
std::uint32_t ClapTimerSet::add(std::uint32_t period_ms, Clock::time_point now) {
    const std::uint32_t id = next_id_++;
    const std::chrono::milliseconds period(period_ms >= 16 ? period_ms : 15);
    timers_.push_back({period, now + period, id});
    return id;
}

void ClapTimerSet::remove(std::uint32_t id) {
    std::erase_if(timers_, [id](const Timer& t) { return t.id == id; });
}

void ClapTimerSet::take_due(Clock::time_point now, std::vector<std::uint32_t>& due) {
    for (Timer& t : timers_) {
        if (t.next_due > now) continue;
        due.push_back(t.id);
        // Counting from now skips missed periods: a 20 ms timer due at 100 but taken at 170 is
        // next due at 190.
        t.next_due = now + t.period;
    }
}

}  // namespace tessel
