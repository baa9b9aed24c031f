// A GLib main loop running on a thread of its own, with the main loop interface on its context: what tests (and
// tools) use in place of the desktop shell's loop.
#pragma once

#include <glib.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/glib/glib_main_loop.h"

namespace tessel {

class GlibLoopThread {
public:
    // Starts the thread, named `name`, and returns once its loop runs.
    explicit GlibLoopThread(std::string name = "main-loop");
    // Quits the loop, joins the thread and ends the plug-in loop (queued jobs are dropped).
    ~GlibLoopThread();
    GlibLoopThread(const GlibLoopThread&) = delete;
    GlibLoopThread& operator=(const GlibLoopThread&) = delete;

    std::shared_ptr<GlibMainLoop> loop() const { return plugin_loop_; }
    std::thread::id thread_id() const { return thread_.get_id(); }
    // Quits and joins early (the destructor then does nothing more).
    void stop();

private:
    GMainContext* context_;
    GMainLoop* main_loop_;
    std::shared_ptr<GlibMainLoop> plugin_loop_;
    std::thread thread_;
};

}  // namespace tessel
