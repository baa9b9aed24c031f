// The FIFO asynchronous mutex. See fifo_async_mutex.h.
#include "async/fifo_async_mutex.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tessel::async {

namespace asio = boost::asio;

asio::awaitable<void> FifoAsyncMutex::lock() {
    auto executor = co_await asio::this_coro::executor;
    auto wakeup = std::make_shared<Wakeup>(executor, 1);
    {
        std::lock_guard hold(mutex_);
        if (!locked_) {
            locked_ = true;
            co_return;
        }
        waiters_.push_back(wakeup);
    }
    // unlock() sends into this waiter's own channel (buffered), so a send before the receive starts is kept.
    auto receive = wakeup->async_receive(asio::as_tuple(asio::use_awaitable));
    auto [error] = co_await std::move(receive);
    if (!error) co_return;
    // The wait was cancelled. Either this waiter is still queued (leave the queue) or unlock() handed it the lock
    // just before the cancellation was seen (pass it on): a caller told its lock() failed never holds the lock.
    bool handed_over = false;
    {
        std::lock_guard hold(mutex_);
        auto queued = std::find(waiters_.begin(), waiters_.end(), wakeup);
        if (queued != waiters_.end())
            waiters_.erase(queued);
        else
            handed_over = true;
    }
    if (handed_over) unlock();
    throw boost::system::system_error(asio::error::operation_aborted);
}

bool FifoAsyncMutex::try_lock() {
    std::lock_guard hold(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

void FifoAsyncMutex::unlock() {
    std::shared_ptr<Wakeup> next;
    {
        std::lock_guard hold(mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next->try_send(boost::system::error_code{});
}

}  // namespace tessel::async
