// The clock the speech client's sessions and supervisors wait on: the monotonic clock in the product, a clock the
// tests step by hand. Every wait of the client (time-outs, timers, back-off, idle stop) goes through it.
#pragma once

#include <cstdint>
#include <memory>

#include "async/clock.h"

namespace tessel::net {

using TtsClock = async::Clock;

inline std::shared_ptr<TtsClock> steady_tts_clock() { return async::steady_clock(); }

// Whole seconds from `since` to `now`, never negative.
std::int64_t whole_seconds_between(TtsClock::time_point since, TtsClock::time_point now);

}  // namespace tessel::net
