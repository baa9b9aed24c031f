// The asynchronous run time: worker threads (named "command-worker:1" to "command-worker:<n>" before the run time
// takes work), the blocking pool and the event-loop poster. See executor.h.
#include "async/executor.h"

#include <algorithm>
#include <latch>
#include <string>

#include <boost/asio/post.hpp>

#include "core/thread_name.h"

namespace tessel::async {

Executor::Executor(std::size_t workers, EventLoopPoster event_loop)
    : workers_(std::max<std::size_t>(workers, 1)), event_loop_(std::move(event_loop)) {
    // Each worker names itself in a job it holds until every worker holds one: a pool thread that took two of these
    // would rename itself and leave another unnamed. The run time is handed out once all are named.
    const std::size_t count = std::max<std::size_t>(workers, 1);
    auto named = std::make_shared<std::latch>(std::ptrdiff_t(count) + 1);
    for (std::size_t i = 1; i <= count; ++i)
        boost::asio::post(workers_, [named, i] {
            set_thread_name("command-worker:" + std::to_string(i));
            named->arrive_and_wait();
        });
    named->arrive_and_wait();
}

Executor::~Executor() { workers_.join(); }

boost::asio::any_io_executor Executor::tasks() { return workers_.get_executor(); }

bool Executor::post_to_event_loop(std::function<void()> work) const {
    if (!event_loop_) return false;
    return event_loop_(std::move(work));
}

void Executor::join() { workers_.join(); }

}  // namespace tessel::async
