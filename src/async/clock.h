// The clock that network tasks wait on: the monotonic clock in the product, a clock the tests step by hand
// (tests/support/manual_clock.h). The speech client and the WebRTC peers take every wait (time-outs, timers,
// back-off, send limits) through it.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tessel::async {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    // Any thread.
    virtual time_point now() const = 0;
    // Completes at `deadline` (at once when it has passed). Cancellable (terminal cancellation) on the calling
    // coroutine's executor.
    virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;

    boost::asio::awaitable<void> sleep_for(duration d);
};

// std::chrono::steady_clock with Asio timers.
std::shared_ptr<Clock> steady_clock();

}  // namespace tessel::async
