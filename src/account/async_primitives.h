// The account's asynchronous locks and signals: a mutex whose waiters are served in arrival order, and a one-shot
// signal that also fires when its sending end is dropped. Used by the token refresh, the workspace refresh and the
// browser sign-in's cancellation.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace tessel::account {

using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// An asynchronous mutex without data. lock() completes in the order callers arrived; unlock() hands the lock to the
// oldest waiter. Never held across anything but the work it guards; safe from any thread.
class FifoAsyncMutex {
public:
    boost::asio::awaitable<void> lock();
    void unlock();

private:
    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Wakeup>> waiters_;
};

// Holds a FifoAsyncMutex until it goes out of scope.
class AsyncLockGuard {
public:
    explicit AsyncLockGuard(FifoAsyncMutex& mutex) : mutex_(&mutex) {}
    ~AsyncLockGuard() {
        if (mutex_) mutex_->unlock();
    }
    AsyncLockGuard(const AsyncLockGuard&) = delete;
    AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;

private:
    FifoAsyncMutex* mutex_;
};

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

}  // namespace tessel::account
