// The FIFO asynchronous mutex. See fifo_async_mutex.h.
#include "async/fifo_async_mutex.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
    (void)co_await std::move(receive);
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
