// Main-thread marshalling: every plug-in operation that starts off the loop thread becomes a job on the plug-in
// main loop while its caller waits at most 5 s for the reply; and the "plugin-timer" thread that queues the
// main-thread tick every 16 ms. Owned by the plug-in registry; called by the format backends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "core/expected.h"
#include "core/main_loop.h"
#include "core/reply_channel.h"

namespace tessel {

inline constexpr std::chrono::seconds MAIN_THREAD_WAIT{5};
inline constexpr std::chrono::milliseconds PLUGIN_TIMER_PERIOD{16};

class PluginMainThread {
public:
    PluginMainThread() = default;
    ~PluginMainThread();
    PluginMainThread(const PluginMainThread&) = delete;
    PluginMainThread& operator=(const PluginMainThread&) = delete;

    // Stores the loop once (the application handle of the shell); a second attach is ignored.
    void attach(std::shared_ptr<MainLoop> loop);
    // Whether a loop is attached; before that every marshalled call fails with "app handle not ready".
    bool ready() const { return loop_ready_.load(std::memory_order_acquire); }
    bool on_loop_thread() const;
    // The attached loop, or null (loop thread callers: fd watches).
    MainLoop* loop() const { return ready() ? loop_.get() : nullptr; }

    // Runs `body` on the loop thread and answers its result, or an error text: "app handle not ready", the
    // loop's "runtime error: failed to send message to the webview", or "main-thread plugin op timed out" after
    // `limit` or when the job was dropped unrun. A job that times out still runs later; its reply is dropped.
    template <typename R, typename Body>
    Expected<R, std::string> run_and_wait(Body body, std::chrono::milliseconds limit = MAIN_THREAD_WAIT);

    // Starts the "plugin-timer" thread the first time (later calls do nothing): every 16 ms, once a loop is
    // attached, it queues one `tick` job on the loop. The thread ends when this object does.
    void start_timer_once(std::function<void()> tick);
    // Ends the timer thread (if it runs) and waits for it; no tick is queued afterwards.
    void stop_timer();

private:
    bool post(MainLoop::Job job, std::string& error);
    void run_timer(std::function<void()> tick);

    std::shared_ptr<MainLoop> loop_;
    std::atomic<bool> loop_ready_{false};
    std::mutex attach_mutex_;

    std::once_flag timer_once_;
    std::thread timer_;
    std::mutex timer_mutex_;
    std::condition_variable timer_wake_;
    bool timer_stop_ = false;
};

template <typename R, typename Body>
Expected<R, std::string> PluginMainThread::run_and_wait(Body body, std::chrono::milliseconds limit) {
    if (!ready()) return Unexpected(std::string("app handle not ready"));
    auto [reply_tx, reply_rx] = make_reply_channel<R>();
    // The job owns its inputs (moved into `body`) and the sending end; a job dropped unrun closes the channel, so
    // the wait ends at once. Loop jobs are copyable functions, hence the shared sending end.
    auto sender = std::make_shared<ReplySender<R>>(std::move(reply_tx));
    std::string error;
    if (!post([body = std::move(body), sender = std::move(sender)]() mutable { sender->send(body()); }, error))
        return Unexpected(std::move(error));
    // A reply that comes after the wait gave up is dropped by the sending end, on the loop thread.
    auto outcome = reply_rx.wait_until(std::chrono::steady_clock::now() + limit);
    if (auto* value = std::get_if<R>(&outcome)) return std::move(*value);
    return Unexpected(std::string("main-thread plugin op timed out"));
}

}  // namespace tessel
