// The serial hand-over of stack events to the run time (see serial_events.h).
#include "rtc/stack/serial_events.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tessel::rtc {

namespace asio = boost::asio;

// Queues events under a mutex and runs them in order from one coroutine at a time. The post that
// finds no drain running starts one, which holds a shared reference to the queue until it finds it
// empty. Stopping does not interrupt the event already running.
std::shared_ptr<SerialEvents> SerialEvents::create(asio::any_io_executor executor) {
    return std::shared_ptr<SerialEvents>(new SerialEvents(std::move(executor)));
}

void SerialEvents::post(Event event) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        queue_.push_back(std::move(event));
        if (draining_) return;
        draining_ = true;
    }
    asio::co_spawn(executor_, [self = shared_from_this()] { return self->drain(); }, asio::detached);
}

void SerialEvents::stop() {
    // Declared before the lock, so the dropped events and their captures are destroyed after the
    // mutex is released.
    std::deque<Event> dropped;
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
}

asio::awaitable<void> SerialEvents::drain() {
    for (;;) {
        Event event;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                // Cleared under the lock that saw the queue empty; otherwise a post in between
                // could leave its event stranded.
                draining_ = false;
                co_return;
            }
            event = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            auto running = event();
            co_await std::move(running);
        } catch (...) {
            // A handler's failure is its own; the next event still runs.
        }
    }
}

}  // namespace tessel::rtc
