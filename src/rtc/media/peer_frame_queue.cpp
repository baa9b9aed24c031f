// The peer's bounded frame queue (see peer_frame_queue.h).
#include "rtc/media/peer_frame_queue.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessel::rtc {

namespace asio = boost::asio;

// Passes frames from sending threads to one receiving coroutine through a vector under a mutex,
// with a separate wake-up signal. Senders change the vector, release the lock and then signal; the
// receiver checks the vector again after each wake-up, so a leftover signal costs only another
// look. Closing sets a flag that the receiver consults only when no frame is left. The sender
// handles share one small object whose destruction closes the queue.
PeerFrameQueue::PeerFrameQueue(asio::any_io_executor executor, std::size_t capacity)
    : capacity_(capacity), wake_(std::move(executor), 1) {
    frames_.reserve(capacity);
}

bool PeerFrameQueue::try_push(SharedBytes frame) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || frames_.size() >= capacity_) return false;
        frames_.push_back(std::move(frame));
    }
    // Sent after the lock is released, so the woken receiver does not run straight into it. A
    // signal that does not fit can be dropped, because one already pending leads to the same
    // check.
    wake_.try_send(boost::system::error_code{});
    return true;
}

std::size_t PeerFrameQueue::try_push_all(std::span<const SharedBytes> frames) {
    std::size_t taken = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return 0;
        // Capacity 8 with 6 queued and 5 offered takes 2. The inner min keeps the unsigned
        // subtraction from wrapping.
        taken = std::min(frames.size(), capacity_ - std::min(capacity_, frames_.size()));
        frames_.insert(frames_.end(), frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    if (taken != 0) wake_.try_send(boost::system::error_code{});
    return taken;
}

void PeerFrameQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Without this a receiver waiting on an empty queue would not notice the close.
    wake_.try_send(boost::system::error_code{});
}

asio::awaitable<std::optional<SharedBytes>> PeerFrameQueue::receive() {
    for (;;) {
        {
            // The lock lives in its own block so that it is released before the coroutine
            // suspends.
            std::lock_guard lock(mutex_);
            if (!frames_.empty()) {
                auto frame = std::move(frames_.front());
                frames_.erase(frames_.begin());
                co_return frame;
            }
            if (closed_) co_return std::nullopt;
        }
        auto waiting = wake_.async_receive(asio::as_tuple(asio::use_awaitable));
        co_await std::move(waiting);
    }
}

asio::awaitable<void> PeerFrameQueue::receive_all(std::vector<SharedBytes>& frames) {
    frames.clear();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!frames_.empty()) {
                // The queue gets the caller's emptied vector and its storage in exchange, so the
                // caller should pass the same vector each time.
                frames.swap(frames_);
                co_return;
            }
            if (closed_) co_return;
        }
        auto waiting = wake_.async_receive(asio::as_tuple(asio::use_awaitable));
        co_await std::move(waiting);
    }
}

// Owned jointly by the copies of a sender. Holding the queue pointer itself, as the receiver does,
// does not keep the queue open.
struct PeerFrameSender::Closer {
    std::shared_ptr<PeerFrameQueue> queue;
    ~Closer() {
        if (queue) queue->close();
    }
};

PeerFrameSender::PeerFrameSender(std::shared_ptr<PeerFrameQueue> queue)
    : state_(new Closer{std::move(queue)}) {}

bool PeerFrameSender::try_send(SharedBytes frame) const { return state_ && state_->queue->try_push(std::move(frame)); }

std::size_t PeerFrameSender::try_send_all(std::span<const SharedBytes> frames) const {
    return state_ ? state_->queue->try_push_all(frames) : 0;
}

std::pair<PeerFrameSender, std::shared_ptr<PeerFrameQueue>> make_peer_frame_queue(asio::any_io_executor executor,
                                                                                  std::size_t capacity) {
    auto queue = std::make_shared<PeerFrameQueue>(std::move(executor), capacity);
    return {PeerFrameSender(queue), queue};
}

}  // namespace tessel::rtc
