// The clock the speech client's sessions and supervisors wait on: the monotonic clock in the product, a clock the
// tests step by hand. Every wait of the client (time-outs, timers, back-off, idle stop) goes through it.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tessel::net {

class TtsClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~TtsClock() = default;
    virtual time_point now() const = 0;
    // Completes at `deadline` (at once when it has passed). Cancellable (terminal cancellation) on the calling
    // coroutine's executor.
    virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;

    boost::asio::awaitable<void> sleep_for(duration d);
};

// std::chrono::steady_clock with Asio timers.
std::shared_ptr<TtsClock> steady_tts_clock();

// Whole seconds from `since` to `now`, never negative.
std::int64_t whole_seconds_between(TtsClock::time_point since, TtsClock::time_point now);

}  // namespace tessel::net
