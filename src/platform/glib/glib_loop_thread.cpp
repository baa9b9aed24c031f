// The loop thread: pushes its context as the thread default, runs the loop until stop() quits it.
#include "platform/glib/glib_loop_thread.h"

#include <future>

#include "core/thread_name.h"

namespace tessel {

// Runs a private context and loop on a named thread and takes them down in order. The idle source
// fires from inside the running loop, so the constructor's wait ends only after g_main_loop_run
// has begun; a quit sent before that would be lost. stop() must come from another thread, since it
// joins this one.
GlibLoopThread::GlibLoopThread(std::string name)
    : context_(g_main_context_new()),
      main_loop_(g_main_loop_new(context_, FALSE)),
      plugin_loop_(std::make_shared<GlibMainLoop>(context_)) {
    std::promise<void> running;
    auto started = running.get_future();
    thread_ = spawn_named(std::move(name), [this, &running] {
        g_main_context_push_thread_default(context_);
        GSource* ready = g_idle_source_new();
        g_source_set_callback(
            ready,
            [](gpointer p) {
                static_cast<std::promise<void>*>(p)->set_value();
                return G_SOURCE_REMOVE;
            },
            &running, nullptr);
        g_source_attach(ready, context_);
        g_source_unref(ready);
        g_main_loop_run(main_loop_);
        g_main_context_pop_thread_default(context_);
    });
    started.wait();
}

GlibLoopThread::~GlibLoopThread() {
    stop();
    g_main_loop_unref(main_loop_);
    plugin_loop_.reset();
    g_main_context_unref(context_);
}

void GlibLoopThread::stop() {
    // After an early stop() the thread is no longer joinable, so a second call returns here.
    if (!thread_.joinable()) return;
    g_main_loop_quit(main_loop_);
    g_main_context_wakeup(context_);
    thread_.join();
    plugin_loop_->end();
}

}  // namespace tessel
