// The flood gate's rule (see flood_gate.h).
#include "rtc/session/flood_gate.h"

#include <bit>

namespace tessel::rtc {

// Counts before taking the lock and judges under it; a power-of-two pass also restarts the
// interval, since every pass sets last_told_.
bool FloodGate::pass(async::Clock::time_point now) {
    const std::uint64_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::lock_guard hold(lock_);
    if (!std::has_single_bit(n) && told_ && now - last_told_ < interval_) return false;
    told_ = true;
    last_told_ = now;
    return true;
}

}  // namespace tessel::rtc
