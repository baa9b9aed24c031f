// The pool for work that waits: audio-thread requests, cue playing, plug-in and virtual-device jobs. It grows a
// thread whenever every thread is busy (jobs may each block for seconds, so a fixed pool could starve), and a
// thread idle for a while ends. Owned by the executor; jobs are submitted from its tasks (run_blocking).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tessel::async {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads = 512, std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
    ~BlockingPool();  // runs what is queued, then joins every thread
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues the job; starts a thread when none is idle (up to the maximum). Never blocks on other jobs.
    void submit(std::function<void()> job);

    std::size_t threads() const;

private:
    void worker(std::list<std::thread>::iterator self);
    void reap_locked();

    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_alive_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::list<std::thread> threads_;
    std::deque<std::list<std::thread>::iterator> finished_;
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;
};

}  // namespace tessel::async
