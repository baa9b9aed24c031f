// A growing pool of named threads ("blocking") for jobs that wait; see blocking_pool.h.
// Used by the executor's run_blocking.
#include "async/blocking_pool.h"

#include "core/thread_name.h"

namespace tessel::async {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
    std::list<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        reap_locked();
    }
    ready_.notify_all();
    // Threads remove nothing from the list once stopping_ is set, so it can be walked without the lock.
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
}

void BlockingPool::submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    reap_locked();
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && running_ < max_threads_) {
        ++running_;
        threads_.emplace_back();
        auto self = std::prev(threads_.end());
        *self = std::thread([this, self] { worker(self); });
        return;
    }
    lock.unlock();
    ready_.notify_one();
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void BlockingPool::reap_locked() {
    while (!finished_.empty()) {
        auto it = finished_.front();
        finished_.pop_front();
        if (it->joinable()) it->join();  // it has left worker(): the join returns at once
        threads_.erase(it);
    }
}

void BlockingPool::worker(std::list<std::thread>::iterator self) {
    set_thread_name("blocking");
    std::unique_lock lock(mutex_);
    for (;;) {
        if (jobs_.empty()) {
            if (stopping_) break;
            ++idle_;
            const bool woke = ready_.wait_for(lock, keep_alive_, [&] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (!woke) {
                // Idle too long: end, and let the next submit join this thread.
                --running_;
                finished_.push_back(self);
                return;
            }
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();  // jobs catch their own exceptions (run_blocking does)
        job = nullptr;
        lock.lock();
    }
    --running_;
}

}  // namespace tessel::async
