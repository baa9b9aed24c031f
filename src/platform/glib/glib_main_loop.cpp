// GLib implementation of the main loop. Posting never blocks on the loop; the queue lock is never held
// while a job runs.
#include "platform/glib/glib_main_loop.h"

#include <glib-unix.h>

#include <memory>

namespace tessel {
namespace {

// Runs jobs from other threads, and callbacks for file descriptors, on one GMainContext. A job
// posted off the loop thread goes into queue_, and a single GLib source calls drain to empty it.
// The mutex guards queue_, ended_ and drain_source_, while watches_ is used without it. Once end()
// has set ended_, new jobs are refused with false.
struct FdWatch {
    MainLoop::FdReady ready;
};

GIOCondition to_condition(std::uint32_t events) {
    int c = 0;
    if (events & FD_READ) c |= G_IO_IN;
    if (events & FD_WRITE) c |= G_IO_OUT;
    if (events & FD_ERROR) c |= G_IO_ERR | G_IO_HUP;
    return static_cast<GIOCondition>(c);
}

// Poll reports errors and hang-ups even when they were not requested, so a watch for FD_READ alone
// can receive FD_READ | FD_ERROR when the peer closes with data left.
std::uint32_t to_events(GIOCondition c) {
    std::uint32_t e = 0;
    if (c & (G_IO_IN | G_IO_PRI)) e |= FD_READ;
    if (c & G_IO_OUT) e |= FD_WRITE;
    if (c & (G_IO_ERR | G_IO_HUP | G_IO_NVAL)) e |= FD_ERROR;
    return e;
}

gboolean fd_dispatch(gint fd, GIOCondition condition, gpointer data) {
    static_cast<FdWatch*>(data)->ready(fd, to_events(condition));
    // The watch stays until unwatch_fd, so ready is called again while the condition lasts.
    return G_SOURCE_CONTINUE;
}

}  // namespace

GlibMainLoop::GlibMainLoop(GMainContext* context) : context_(g_main_context_ref(context)) {}

GlibMainLoop::~GlibMainLoop() {
    end();
    {
        std::lock_guard lock(mutex_);
        if (drain_source_) {
            g_source_destroy(drain_source_);  // it must not run with a dangling pointer to this object
            g_source_unref(drain_source_);
            drain_source_ = nullptr;
        }
    }
    for (auto& [id, source] : watches_) {
        g_source_destroy(source);
        g_source_unref(source);
    }
    g_main_context_unref(context_);
}

bool GlibMainLoop::on_loop_thread() const { return g_main_context_is_owner(context_); }

bool GlibMainLoop::run_on_loop(Job job) {
    // A direct call overtakes queued jobs: with A still waiting, B posted from the loop thread
    // runs first.
    if (on_loop_thread()) {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return false;
        }
        job();
        return true;
    }
    return queue(std::move(job));
}

bool GlibMainLoop::queue(Job job) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    queue_.push_back(std::move(job));
    // A non-null drain_source_ means a drain is pending or running and will reach this job too, so
    // no second source is attached.
    if (!drain_source_) {
        drain_source_ = g_idle_source_new();
        // Idle sources default to a lower priority, which would let busy default-priority sources
        // hold the jobs back.
        g_source_set_priority(drain_source_, G_PRIORITY_DEFAULT);
        g_source_set_callback(drain_source_, &GlibMainLoop::drain, this, nullptr);
        g_source_attach(drain_source_, context_);
    }
    return true;
}

gboolean GlibMainLoop::drain(gpointer data) {
    auto* self = static_cast<GlibMainLoop*>(data);
    for (;;) {
        Job job;
        {
            std::lock_guard lock(self->mutex_);
            // The queue is checked and the pointer cleared under one lock, so a job queued just
            // afterwards finds null and attaches a new source.
            if (self->queue_.empty() || self->ended_) {
                g_source_unref(self->drain_source_);
                self->drain_source_ = nullptr;
                return G_SOURCE_REMOVE;
            }
            job = std::move(self->queue_.front());
            self->queue_.pop_front();
        }
        job();
    }
}

void GlibMainLoop::end() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        // Swapped out so that the jobs are destroyed after the lock is released; a job's
        // destructor may then call back into this object without deadlock.
        dropped.swap(queue_);
    }
    // Dropping the jobs here fails their callers' waits at once.
}

std::size_t GlibMainLoop::pending_jobs() {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::uint64_t GlibMainLoop::watch_fd(int fd, std::uint32_t events, FdReady ready) {
    GSource* source = g_unix_fd_source_new(fd, to_condition(events));
    // The source owns the FdWatch and deletes it through this notifier; the reference from
    // creation is kept in watches_ until unwatch_fd or the destructor.
    g_source_set_callback(source, G_SOURCE_FUNC(fd_dispatch), new FdWatch{std::move(ready)},
                          [](gpointer p) { delete static_cast<FdWatch*>(p); });
    g_source_attach(source, context_);
    const std::uint64_t id = next_watch_++;
    watches_.emplace(id, source);
    return id;
}

void GlibMainLoop::unwatch_fd(std::uint64_t watch) {
    const auto it = watches_.find(watch);
    if (it == watches_.end()) return;
    g_source_destroy(it->second);
    g_source_unref(it->second);
    watches_.erase(it);
}

}  // namespace tessel
