// The one-shot broadcast (see close_event.h).
#include "rtc/turn/close_event.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessel::rtc {

namespace asio = boost::asio;

void CloseEvent::raise() {
    // The list is taken under the lock and woken after it, so no wake-up runs while the mutex is
    // held. A waiter that gave up has an expired entry and is skipped.
    std::vector<std::weak_ptr<async::Wakeup>> waiters;
    {
        std::lock_guard lock(mutex_);
        if (raised_) return;
        raised_ = true;
        waiters.swap(waiters_);
    }
    for (auto& weak : waiters)
        if (auto waiter = weak.lock()) waiter->try_send(boost::system::error_code{});
}

bool CloseEvent::raised() const {
    std::lock_guard lock(mutex_);
    return raised_;
}

asio::awaitable<void> CloseEvent::wait() {
    auto waiter = std::make_shared<async::Wakeup>(co_await asio::this_coro::executor, 1);
    {
        std::lock_guard lock(mutex_);
        if (raised_) co_return;
        // Waiters that were cancelled leave expired entries; drop them as new ones come.
        std::erase_if(waiters_, [](const auto& weak) { return weak.expired(); });
        waiters_.push_back(waiter);
    }
    auto receiving = waiter->async_receive(asio::as_tuple(asio::use_awaitable));
    // The tuple form makes a cancelled receive return normally, so the end of wait() alone does
    // not prove a raise; a caller that needs to know asks raised(), as the stream's watch does.
    co_await std::move(receiving);
}

}  // namespace tessel::rtc
