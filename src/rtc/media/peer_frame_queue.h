// A peer's bounded queue of outgoing audio frames: the send pump offers each tick's frames to every peer's queue
// without waiting (a full queue drops what does not fit), the peer's sender task takes what is queued at once and
// sends it frame by frame. One tick's frames wake the sender once. The queue closes when the last sending end is
// gone (the peer left its session); frames queued before are still taken.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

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
    // Any thread, never waits: queues the frames in order while there is room and wakes the receiver once; the
    // number taken (the first ones), 0 when the queue is closed.
    std::size_t try_push_all(std::span<const SharedBytes> frames);
    void close();
    // The one receiving task: the next frame, or none once the queue is closed and empty.
    boost::asio::awaitable<std::optional<SharedBytes>> receive();
    // The one receiving task: waits until a frame is queued, then moves every queued frame, in order, into
    // `frames` (emptied first); leaves it empty once the queue is closed and empty.
    boost::asio::awaitable<void> receive_all(std::vector<SharedBytes>& frames);

private:
    const std::size_t capacity_;
    async::Wakeup wake_;
    std::mutex mutex_;
    std::vector<SharedBytes> frames_;  // swapped with the receiver's batch, so a steady stream allocates nothing
    bool closed_ = false;
};

// A sending end; copies share the queue, and the last one to go closes it.
class PeerFrameSender {
public:
    PeerFrameSender() = default;
    explicit PeerFrameSender(std::shared_ptr<PeerFrameQueue> queue);
    // Without waiting: false when the queue is full (or there is none).
    bool try_send(SharedBytes frame) const;
    // Without waiting: how many of `frames`, from the first, the queue took (0 when there is none).
    std::size_t try_send_all(std::span<const SharedBytes> frames) const;
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    struct Closer;
    std::shared_ptr<Closer> state_;
};

// The queue and its first sending end.
std::pair<PeerFrameSender, std::shared_ptr<PeerFrameQueue>> make_peer_frame_queue(
    boost::asio::any_io_executor executor, std::size_t capacity = PEER_QUEUE_CAPACITY);

}  // namespace tessel::rtc
