// A one-shot signal that also fires when its sending end is dropped. Used by the browser sign-in's cancellation.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/wakeup.h"

namespace tessel::async {

// A one-shot signal without payload. The receiver's wait() completes once fire() was called or the last Sender was
// destroyed, whichever comes first.
class OneShot {
public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<OneShot> shot) : shot_(std::move(shot)) {}
        ~Sender() {
            if (shot_) shot_->fire();
        }
        Sender(Sender&&) = default;
        Sender& operator=(Sender&&) = default;
        void fire() {
            if (shot_) shot_->fire();
        }
        bool same_as(const std::shared_ptr<OneShot>& shot) const { return shot_ == shot; }

    private:
        std::shared_ptr<OneShot> shot_;
    };

    explicit OneShot(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}
    void fire() { channel_.try_send(boost::system::error_code{}); }
    boost::asio::awaitable<void> wait();
    void close() { channel_.close(); }

private:
    Wakeup channel_;
};

}  // namespace tessel::async
