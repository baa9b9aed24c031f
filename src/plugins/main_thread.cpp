// The loop attachment, job posting and the "plugin-timer" thread of main-thread marshalling.
// Used by the plug-in registry and the format backends.
#include "plugins/main_thread.h"

#include "core/thread_name.h"

namespace tessel {

PluginMainThread::~PluginMainThread() { stop_timer(); }

void PluginMainThread::stop_timer() {
    {
        std::lock_guard lock(timer_mutex_);
        timer_stop_ = true;
    }
    timer_wake_.notify_all();
    if (timer_.joinable()) timer_.join();
}

void PluginMainThread::attach(std::shared_ptr<MainLoop> loop) {
    std::lock_guard lock(attach_mutex_);
    if (loop_ready_.load(std::memory_order_relaxed) || !loop) return;
    loop_ = std::move(loop);
    loop_ready_.store(true, std::memory_order_release);
}

bool PluginMainThread::on_loop_thread() const { return ready() && loop_->on_loop_thread(); }

bool PluginMainThread::post(MainLoop::Job job, std::string& error) {
    if (loop_->run_on_loop(std::move(job))) return true;
    error = "runtime error: failed to send message to the webview";
    return false;
}

void PluginMainThread::start_timer_once(std::function<void()> tick) {
    std::call_once(timer_once_, [&] {
        try {
            timer_ = spawn_named("plugin-timer", [this, tick = std::move(tick)] { run_timer(tick); });
        } catch (const std::system_error&) {
            // No thread, no ticks: nothing is reported, as when the platform refuses a thread.
        }
    });
}

void PluginMainThread::run_timer(std::function<void()> tick) {
    std::unique_lock lock(timer_mutex_);
    for (;;) {
        if (timer_wake_.wait_for(lock, PLUGIN_TIMER_PERIOD, [&] { return timer_stop_; })) return;
        if (!ready()) continue;
        lock.unlock();
        // One tick per period whatever the loop is doing; a failed post is dropped silently.
        (void)loop_->run_on_loop(tick);
        lock.lock();
    }
}

}  // namespace tessel
