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
#include <optional>
#include <string>
#include <thread>

#include "core/expected.h"
#include "core/main_loop.h"

namespace tessel {

inline constexpr std::chrono::seconds MAIN_THREAD_WAIT{5};
inline constexpr std::chrono::milliseconds PLUGIN_TIMER_PERIOD{16};

namespace detail {

// One reply channel: the job sends at most one value; the caller waits for it, or gives up.
template <typename R>
struct ReplyChannel {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<R> reply;
    bool sender_gone = false;
    bool receiver_gone = false;
};

// The job's sending end; dropping it unsent (a job discarded unrun) fails the caller's wait at once.
template <typename R>
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<ReplyChannel<R>> channel) : channel_(std::move(channel)) {}
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender() {
        std::lock_guard lock(channel_->mutex);
        channel_->sender_gone = true;
        channel_->changed.notify_all();
    }
    // A reply nobody waits for any more is dropped here, on the sending thread.
    void send(R value) {
        std::unique_lock lock(channel_->mutex);
        if (channel_->receiver_gone) {
            lock.unlock();
            return;  // `value` goes with this frame
        }
        channel_->reply.emplace(std::move(value));
        channel_->changed.notify_all();
    }

private:
    std::shared_ptr<ReplyChannel<R>> channel_;
};

}  // namespace detail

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
    auto channel = std::make_shared<detail::ReplyChannel<R>>();
    auto sender = std::make_shared<detail::ReplySender<R>>(channel);
    std::string error;
    // The job owns its inputs (moved into `body`) and the sending end.
    const bool posted = post([body = std::move(body), sender = std::move(sender)]() mutable { sender->send(body()); },
                             error);
    std::unique_lock lock(channel->mutex);
    if (!posted) {
        channel->receiver_gone = true;
        return Unexpected(std::move(error));
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    channel->changed.wait_until(lock, deadline, [&] { return channel->reply.has_value() || channel->sender_gone; });
    if (channel->reply) return std::move(*channel->reply);
    channel->receiver_gone = true;
    return Unexpected(std::string("main-thread plugin op timed out"));
}

}  // namespace tessel
