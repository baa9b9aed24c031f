// A peer's bounded queue of outgoing audio frames: the send pump offers each encoded frame to every peer's queue
// without waiting (a full queue drops it), the peer's sender task takes them one by one. The queue closes when
// the last sending end is gone (the peer left its session); frames queued before are still taken.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/wakeup.h"
#include "rtc/stack/peer_connection.h"

namespace tessel::rtc {

inline constexpr std::size_t PEER_QUEUE_CAPACITY = 8;

class PeerFrameQueue {
public:
    PeerFrameQueue(boost::asio::any_io_executor executor, std::size_t capacity);

    // Any thread, never waits: false when the queue is full or closed.
    bool try_push(SharedBytes frame);
    void close();
    // The one receiving task: the next frame, or none once the queue is closed and empty.
    boost::asio::awaitable<std::optional<SharedBytes>> receive();

private:
    const std::size_t capacity_;
    async::Wakeup wake_;
    std::mutex mutex_;
    std::deque<SharedBytes> frames_;
    bool closed_ = false;
};

// A sending end; copies share the queue, and the last one to go closes it.
class PeerFrameSender {
public:
    PeerFrameSender() = default;
    explicit PeerFrameSender(std::shared_ptr<PeerFrameQueue> queue);
    // Without waiting: false when the queue is full (or there is none).
    bool try_send(SharedBytes frame) const;
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    struct Closer;
    std::shared_ptr<Closer> state_;
};

// The queue and its first sending end.
std::pair<PeerFrameSender, std::shared_ptr<PeerFrameQueue>> make_peer_frame_queue(
    boost::asio::any_io_executor executor, std::size_t capacity = PEER_QUEUE_CAPACITY);

}  // namespace tessel::rtc
