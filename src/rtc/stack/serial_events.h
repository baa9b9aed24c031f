// Hands the WebRTC stack's notifications to the run time one at a time: a stack thread posts and returns at once,
// and each event's handler runs on the run time's workers only after the previous one has finished (awaits
// included). One queue per peer connection and one per data channel, so a slow message handler delays only the
// messages of its own channel. Used by both stacks behind PeerConnection.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tessel::rtc {

class SerialEvents : public std::enable_shared_from_this<SerialEvents> {
public:
    // The function object stays alive until the awaitable it returned has completed, so an event may be a
    // coroutine lambda with captures.
    using Event = std::function<boost::asio::awaitable<void>()>;

    static std::shared_ptr<SerialEvents> create(boost::asio::any_io_executor executor);

    // Any thread, the stack's own included: queues the event and returns without waiting for anything but the
    // queue's own short lock. An event that throws is dropped; the next one runs.
    void post(Event event);

    // Any thread: events posted from now on are dropped, and so are those still queued.
    void stop();

private:
    explicit SerialEvents(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    boost::asio::awaitable<void> drain();

    boost::asio::any_io_executor executor_;
    std::mutex mutex_;
    std::deque<Event> queue_;
    bool draining_ = false;
    bool stopped_ = false;
};

}  // namespace tessel::rtc
