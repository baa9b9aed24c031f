// The command run time: worker threads (named "command-worker" as they start), the blocking pool and
// the event-loop poster. See command_executor.h.
#include "commands/command_executor.h"

#include <boost/asio/post.hpp>

#include "core/thread_name.h"

namespace tessel::commands {

CommandExecutor::CommandExecutor(std::size_t workers, EventLoopPoster event_loop)
    : workers_(workers == 0 ? 1 : workers), event_loop_(std::move(event_loop)) {
    for (std::size_t i = 0; i < (workers == 0 ? 1 : workers); ++i)
        boost::asio::post(workers_, [] { set_thread_name("command-worker"); });
}

CommandExecutor::~CommandExecutor() { workers_.join(); }

boost::asio::any_io_executor CommandExecutor::tasks() { return workers_.get_executor(); }

bool CommandExecutor::post_to_event_loop(std::function<void()> work) const {
    if (!event_loop_) return false;
    return event_loop_(std::move(work));
}

void CommandExecutor::join() { workers_.join(); }

}  // namespace tessel::commands
