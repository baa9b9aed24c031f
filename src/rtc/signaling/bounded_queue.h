// A bounded queue from any task to a room loop's event channel, whose wait takes nothing: producers put (waiting for
// room while it is full), the channel waits with ready() in a race with its other sources and takes with try_take()
// once the race is decided, so an item a lost branch had taken is never dropped. Closing closes both wake-up
// channels, so every waiter, however many, wakes and sees the end. The candidate outbox and the socket's events.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/wakeup.h"

namespace tessel::rtc {

template <typename T>
class BoundedQueue {
public:
    using Entry = T;

    // At most `capacity` items wait to be taken; a producer waits for room beyond.
    BoundedQueue(const boost::asio::any_io_executor& executor, std::size_t capacity)
        : capacity_(capacity), queued_wakeup_(executor, 1), taken_wakeup_(executor, 1) {}

    // Any task: queues the item, waiting while the queue is full; false once it is closed.
    boost::asio::awaitable<bool> put(T item) {
        namespace asio = boost::asio;
        for (;;) {
            {
                std::lock_guard hold(lock_);
                if (closed_) co_return false;
                if (queued_.size() < capacity_) {
                    queued_.push_back(std::move(item));
                    break;
                }
            }
            auto [ec] = co_await taken_wakeup_.async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return false;  // closed, or given up
            // Another producer may have taken the room first: look again.
        }
        queued_wakeup_.try_send(boost::system::error_code{});
        co_return true;
    }
    // The channel: completes once an item is queued or the queue is closed; takes nothing, so it can lose a race.
    boost::asio::awaitable<void> ready() {
        namespace asio = boost::asio;
        for (;;) {
            {
                std::lock_guard hold(lock_);
                if (!queued_.empty() || closed_) co_return;
            }
            auto [ec] = co_await queued_wakeup_.async_receive(asio::as_tuple(asio::use_awaitable));
            // Given up by the race, or closed: nothing was taken either way.
            if (ec) co_return;
        }
    }
    // The channel: a queued item, without waiting; none when nothing is queued.
    std::optional<T> try_take() {
        std::optional<T> taken;
        {
            std::lock_guard hold(lock_);
            if (queued_.empty()) return std::nullopt;
            taken = std::move(queued_.front());
            queued_.pop_front();
        }
        taken_wakeup_.try_send(boost::system::error_code{});
        return taken;
    }
    // The loop ends: waiting producers give up, nothing more is queued and what waits is dropped.
    void close() {
        {
            std::lock_guard hold(lock_);
            closed_ = true;
            queued_.clear();
        }
        queued_wakeup_.close();
        taken_wakeup_.close();
    }
    bool is_open() const {
        std::lock_guard hold(lock_);
        return !closed_;
    }

private:
    const std::size_t capacity_;
    mutable std::mutex lock_;
    std::deque<T> queued_;
    bool closed_ = false;
    async::Wakeup queued_wakeup_;  // an item was queued (the channel's ready())
    async::Wakeup taken_wakeup_;   // room was made (a waiting put())
};

}  // namespace tessel::rtc
