// A thread the engine stops by flag: the sink, meter-tick, watchdog, capture and file-player threads of a pipeline.
// The audio thread sets the flag and joins; a thread that ended by an exception logs why and is joined like any other.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/expected.h"
#include "core/thread_name.h"

namespace tessel {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline StopFlag new_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct WorkerHandle {
    StopFlag stop;
    std::thread thread;  // joinable until joined
};

// Sets the flag (atomic exchange), joins the thread when there is one, and releases the handle's shared parts.
void stop_and_join_worker(WorkerHandle& worker);

// Logs, on the ending thread, that it ended by an exception, with the exception's text.
void log_worker_exception(std::string_view reason);

// Starts a named thread whose body sees the flag; an exception leaving the body ends the thread with a log line,
// and the join that follows discards it. Fails with the operating system's text when the thread cannot be created.
template <typename Body>
Expected<WorkerHandle, std::string> spawn_worker(std::string name, StopFlag stop, Body body) {
    try {
        std::thread thread = spawn_named(std::move(name), [stop, body = std::move(body)]() mutable {
            try {
                body(*stop);
            } catch (const std::exception& error) {
                log_worker_exception(error.what());
            } catch (...) {
                log_worker_exception("an exception that is not a std::exception");
            }
        });
        return WorkerHandle{std::move(stop), std::move(thread)};
    } catch (const std::system_error& error) {
        return Unexpected(std::string(error.what()));
    }
}

}  // namespace tessel
