// The monotonic clock of the speech client (see tts_clock.h).
#include "net/tts/tts_clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

namespace tessel::net {

namespace asio = boost::asio;

asio::awaitable<void> TtsClock::sleep_for(duration d) {
    auto sleeping = sleep_until(now() + d);
    co_await std::move(sleeping);
}

namespace {

class SteadyTtsClock final : public TtsClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    asio::awaitable<void> sleep_until(time_point deadline) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(wait);
    }
};

}  // namespace

std::shared_ptr<TtsClock> steady_tts_clock() {
    static const auto clock = std::make_shared<SteadyTtsClock>();
    return clock;
}

std::int64_t whole_seconds_between(TtsClock::time_point since, TtsClock::time_point now) {
    if (now <= since) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

}  // namespace tessel::net
