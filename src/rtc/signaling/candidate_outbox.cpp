// A room's candidate outbox (see candidate_outbox.h). Closing closes both wake-up channels, so every
// waiter, however many, wakes and sees the end.
#include "rtc/signaling/candidate_outbox.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessel::rtc {

namespace asio = boost::asio;

CandidateOutbox::CandidateOutbox(const asio::any_io_executor& executor, std::size_t capacity)
    : capacity_(capacity), queued_wakeup_(executor, 1), taken_wakeup_(executor, 1) {}

asio::awaitable<bool> CandidateOutbox::put(CandidateOut candidate) {
    for (;;) {
        {
            std::lock_guard hold(lock_);
            if (closed_) co_return false;
            if (queued_.size() < capacity_) {
                queued_.push_back(std::move(candidate));
                break;
            }
        }
        auto [ec] = co_await taken_wakeup_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;  // closed, or given up
        // Another forwarder may have taken the room first: look again.
    }
    queued_wakeup_.try_send(boost::system::error_code{});
    co_return true;
}

asio::awaitable<void> CandidateOutbox::ready() {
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

std::optional<CandidateOutbox::Entry> CandidateOutbox::try_take() {
    std::optional<Entry> taken;
    {
        std::lock_guard hold(lock_);
        if (queued_.empty()) return std::nullopt;
        taken = std::move(queued_.front());
        queued_.pop_front();
    }
    taken_wakeup_.try_send(boost::system::error_code{});
    return taken;
}

void CandidateOutbox::close() {
    {
        std::lock_guard hold(lock_);
        closed_ = true;
        queued_.clear();
    }
    queued_wakeup_.close();
    taken_wakeup_.close();
}

bool CandidateOutbox::is_open() const {
    std::lock_guard hold(lock_);
    return !closed_;
}

}  // namespace tessel::rtc
