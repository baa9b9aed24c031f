// An asynchronous mutex whose waiters are served in arrival order, and the guard that holds it for a scope. Used by
// the account's token refresh and workspace refresh, and the WebRTC sessions' peer maps.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "async/wakeup.h"

namespace tessel::async {

// An asynchronous mutex without data. lock() completes in the order callers arrived; unlock() hands the lock to the
// oldest waiter. Never held across anything but the work it guards; safe from any thread. A lock() whose wait is
// cancelled leaves the queue without the lock and throws boost::system::system_error (operation_aborted).
class FifoAsyncMutex {
public:
    boost::asio::awaitable<void> lock();
    // Takes the lock only when it is free at once; for callers that must not wait (the event-loop thread).
    bool try_lock();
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

}  // namespace tessel::async
