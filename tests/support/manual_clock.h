// A clock for the tests of network tasks (the speech client, the WebRTC peers): time moves only when the test
// advances it, and every sleep whose deadline has come completes then. Sleeps are cancellable like the real clock's.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/clock.h"

namespace tessel::test {

class ManualClock final : public async::Clock {
public:
    using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    boost::asio::awaitable<void> sleep_until(time_point deadline) override {
        auto wake = std::make_shared<Wake>(co_await boost::asio::this_coro::executor, 1);
        {
            std::lock_guard lock(mutex_);
            if (deadline <= now_) co_return;
            sleepers_.emplace(deadline, wake);
        }
        auto waiting = wake->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_await std::move(waiting);
        forget(wake);
    }

    // Moves time on and wakes every sleep that is due.
    void advance(duration step) {
        std::lock_guard lock(mutex_);
        now_ += step;
        auto end = sleepers_.upper_bound(now_);
        for (auto it = sleepers_.begin(); it != end; ++it) it->second->try_send(boost::system::error_code{});
        sleepers_.erase(sleepers_.begin(), end);
    }

    // Sleeps not yet due.
    std::size_t sleepers() const {
        std::lock_guard lock(mutex_);
        return sleepers_.size();
    }
    bool has_sleeper_at(time_point deadline) const {
        std::lock_guard lock(mutex_);
        return sleepers_.count(deadline) > 0;
    }
    // The earliest deadline still waited for, if any.
    std::optional<time_point> next_deadline() const {
        std::lock_guard lock(mutex_);
        if (sleepers_.empty()) return std::nullopt;
        return sleepers_.begin()->first;
    }

private:
    // A sleep that was cancelled leaves no deadline behind.
    void forget(const std::shared_ptr<Wake>& wake) {
        std::lock_guard lock(mutex_);
        for (auto it = sleepers_.begin(); it != sleepers_.end(); ++it)
            if (it->second == wake) {
                sleepers_.erase(it);
                return;
            }
    }

    mutable std::mutex mutex_;
    time_point now_{std::chrono::hours(1)};
    std::multimap<time_point, std::shared_ptr<Wake>> sleepers_;
};

}  // namespace tessel::test
