// The process's main event loop (the desktop shell's loop) as the core's users need it: run a job on the loop's
// thread, and watch file descriptors there. Declared here, implemented by src/platform/glib; the shell hands its
// loop to the services that need one (plug-in hosting), tests run their own.
#pragma once

#include <cstdint>
#include <functional>

namespace tessel {

// What a watched descriptor is waited for and reported with (the values of the CLAP posix-fd flags).
enum FdEvent : std::uint32_t { FD_READ = 1u << 0, FD_WRITE = 1u << 1, FD_ERROR = 1u << 2 };

class MainLoop {
public:
    using Job = std::function<void()>;
    using FdReady = std::function<void(int fd, std::uint32_t events)>;

    virtual ~MainLoop() = default;

    // Any thread: whether the caller is the loop's own thread.
    virtual bool on_loop_thread() const = 0;

    // Any thread: on the loop's thread runs `job` inline before returning; elsewhere queues it (jobs run once, in
    // the order queued) and returns at once. False when the loop has ended: the job is dropped unrun.
    virtual bool run_on_loop(Job job) = 0;

    // Loop thread: calls `ready` on the loop thread whenever `fd` shows one of `events`, until unwatched.
    // Returns a watch id (never 0), or 0 when the descriptor cannot be watched.
    virtual std::uint64_t watch_fd(int fd, std::uint32_t events, FdReady ready) = 0;
    virtual void unwatch_fd(std::uint64_t watch) = 0;
};

}  // namespace tessel
