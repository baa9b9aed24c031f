// The monotonic clock of the network tasks (see clock.h).
#include "async/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessel::async {

namespace asio = boost::asio;

// Relative waits become deadlines on the clock's own now(), so an implementation supplies only
// now() and sleep_until(), and both kinds of wait follow the same time.
asio::awaitable<void> Clock::sleep_for(duration d) {
    auto sleeping = sleep_until(now() + d);
    co_await std::move(sleeping);
}

namespace {

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    asio::awaitable<void> sleep_until(time_point deadline) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        // as_tuple delivers the timer's error code as a value, dropped here, so an aborted timer
        // wait does not itself throw.
        auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(wait);
    }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() {
    // Created on the first call and shared by all callers; the initialisation is thread-safe.
    static const auto clock = std::make_shared<SteadyClock>();
    return clock;
}

}  // namespace tessel::async
