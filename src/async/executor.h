// The asynchronous run time: a few worker threads running coroutine tasks (commands and network work), its blocking
// pool for work that waits, and the way back to the event-loop thread. Owned by the composition root (or a test);
// the command dispatcher spawns async commands on it and bodies await run_blocking on it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/blocking_pool.h"

namespace tessel::async {

// Posts a function to the event-loop thread; false when it cannot (the loop has ended).
using EventLoopPoster = std::function<bool(std::function<void()>)>;

class Executor {
public:
    // `workers` threads (at least one), named "command-worker:1" to "command-worker:<workers>" by the time it returns.
    explicit Executor(std::size_t workers = 2, EventLoopPoster event_loop = {});
    ~Executor();  // lets running tasks finish, then joins the workers and the blocking threads
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    boost::asio::any_io_executor tasks();
    BlockingPool& blocking() { return blocking_; }
    // The event loop's poster (for debug_panic and work that must run there).
    bool post_to_event_loop(std::function<void()> work) const;
    void set_event_loop(EventLoopPoster poster) { event_loop_ = std::move(poster); }

    // Waits until every task spawned so far has ended (tools and tests).
    void join();

private:
    boost::asio::thread_pool workers_;
    // Destroyed before the workers: a blocking thread may still be inside its post of a result to them (signalling
    // their scheduler) after the task it woke has ended and join() returned.
    BlockingPool blocking_;
    EventLoopPoster event_loop_;
};

}  // namespace tessel::async
