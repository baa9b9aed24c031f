// The asynchronous run time: worker threads (named "command-worker" as they start), the blocking pool and
// the event-loop poster. See executor.h.
#include "async/executor.h"

#include <boost/asio/post.hpp>

#include "core/thread_name.h"

namespace tessel::async {

Executor::Executor(std::size_t workers, EventLoopPoster event_loop)
    : workers_(workers == 0 ? 1 : workers), event_loop_(std::move(event_loop)) {
    for (std::size_t i = 0; i < (workers == 0 ? 1 : workers); ++i)
        boost::asio::post(workers_, [] { set_thread_name("command-worker"); });
}

Executor::~Executor() { workers_.join(); }

boost::asio::any_io_executor Executor::tasks() { return workers_.get_executor(); }

bool Executor::post_to_event_loop(std::function<void()> work) const {
    if (!event_loop_) return false;
    return event_loop_(std::move(work));
}

void Executor::join() { workers_.join(); }

}  // namespace tessel::async
