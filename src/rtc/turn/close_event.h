// A one-shot broadcast: raised once, it wakes every waiter, present and future. The TURN stream races each receive
// and send against it so that a close ends them all.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/wakeup.h"

namespace tessel::rtc {

class CloseEvent {
public:
    // Any thread; later calls do nothing.
    void raise();
    bool raised() const;
    // Completes once the event is raised (at once when it was). Cancellable.
    boost::asio::awaitable<void> wait();

private:
    mutable std::mutex mutex_;
    bool raised_ = false;
    std::vector<std::weak_ptr<async::Wakeup>> waiters_;
};

}  // namespace tessel::rtc
