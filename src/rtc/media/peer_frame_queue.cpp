// The peer's bounded frame queue (see peer_frame_queue.h).
#include "rtc/media/peer_frame_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessel::rtc {

namespace asio = boost::asio;

PeerFrameQueue::PeerFrameQueue(asio::any_io_executor executor, std::size_t capacity)
    : capacity_(capacity), wake_(std::move(executor), 1) {}

bool PeerFrameQueue::try_push(SharedBytes frame) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || frames_.size() >= capacity_) return false;
        frames_.push_back(std::move(frame));
    }
    wake_.try_send(boost::system::error_code{});
    return true;
}

void PeerFrameQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    wake_.try_send(boost::system::error_code{});
}

asio::awaitable<std::optional<SharedBytes>> PeerFrameQueue::receive() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!frames_.empty()) {
                auto frame = std::move(frames_.front());
                frames_.pop_front();
                co_return frame;
            }
            if (closed_) co_return std::nullopt;
        }
        auto waiting = wake_.async_receive(asio::as_tuple(asio::use_awaitable));
        co_await std::move(waiting);
    }
}

struct PeerFrameSender::Closer {
    std::shared_ptr<PeerFrameQueue> queue;
    ~Closer() {
        if (queue) queue->close();
    }
};

PeerFrameSender::PeerFrameSender(std::shared_ptr<PeerFrameQueue> queue)
    : state_(new Closer{std::move(queue)}) {}

bool PeerFrameSender::try_send(SharedBytes frame) const { return state_ && state_->queue->try_push(std::move(frame)); }

std::pair<PeerFrameSender, std::shared_ptr<PeerFrameQueue>> make_peer_frame_queue(asio::any_io_executor executor,
                                                                                  std::size_t capacity) {
    auto queue = std::make_shared<PeerFrameQueue>(std::move(executor), capacity);
    return {PeerFrameSender(queue), queue};
}

}  // namespace tessel::rtc
