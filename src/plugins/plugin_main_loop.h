// The event loop plug-in instances live on (the desktop shell's main loop), as plug-in hosting needs it: run a
// job on the loop's thread, and watch file descriptors for plug-ins that ask for it. Declared here, implemented
// by the platform (src/platform/glib); the shell attaches its loop at start-up, tests attach their own.
#pragma once

#include <cstdint>
#include <functional>

namespace tessel {

// What a watched descriptor is waited for and reported with; the values are the CLAP posix-fd flags.
enum FdEvent : std::uint32_t { FD_READ = 1u << 0, FD_WRITE = 1u << 1, FD_ERROR = 1u << 2 };

class PluginMainLoop {
public:
    using Job = std::function<void()>;
    using FdReady = std::function<void(int fd, std::uint32_t events)>;

    virtual ~PluginMainLoop() = default;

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
