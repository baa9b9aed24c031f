// The main loop on a GLib main context: jobs from other threads go into one queue drained in order by
// an idle source on the context's thread, jobs from that thread run inline, and descriptor watches are unix-fd
// sources. The desktop shell wraps its GTK loop's context in one; tests run their own (GlibLoopThread).
#pragma once

#include <glib.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "core/main_loop.h"

namespace tessel {

class GlibMainLoop final : public MainLoop {
public:
    // Takes a reference on `context`; its owner (the thread running it) is the loop thread.
    explicit GlibMainLoop(GMainContext* context);
    ~GlibMainLoop() override;

    bool on_loop_thread() const override;
    bool run_on_loop(Job job) override;
    // Queues `job` behind the jobs already waiting, even when called on the loop's own thread (where run_on_loop
    // would run it inline). False when the loop has ended.
    bool queue(Job job);
    std::uint64_t watch_fd(int fd, std::uint32_t events, FdReady ready) override;
    void unwatch_fd(std::uint64_t watch) override;

    // The loop has ended: jobs still queued are dropped unrun and later posts fail.
    void end();
    // Jobs queued and not yet taken by the loop.
    std::size_t pending_jobs();

private:
    static gboolean drain(gpointer self);

    GMainContext* context_;
    std::mutex mutex_;
    std::deque<Job> queue_;
    GSource* drain_source_ = nullptr;  // while a drain is scheduled
    bool ended_ = false;
    std::map<std::uint64_t, GSource*> watches_;
    std::uint64_t next_watch_ = 1;
};

}  // namespace tessel
