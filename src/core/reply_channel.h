// The single-use reply channel: exactly one value travels from the thread that does the work back to the requester,
// who waits with a deadline and learns when the reply was dropped unsent. Carried by every audio command and by
// every job marshalled onto the plug-in main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace tessel {

namespace detail {

template <typename T>
struct ReplyState {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
};

}  // namespace detail

// The sending end. Sending consumes it; dropping it unsent closes the channel.
template <typename T>
class ReplySender {
public:
    ReplySender() = default;
    explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender() { close(); }

    // Delivers the value. False when the requester has stopped waiting; the value is then dropped.
    bool send(T value) {
        if (!state_) return false;
        bool delivered = false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_alive) {
                state_->value.emplace(std::move(value));
                delivered = true;
            }
            state_->sender_alive = false;
        }
        state_->ready.notify_all();
        state_.reset();
        return delivered;
    }

private:
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
        }
        state_->ready.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ReplyState<T>> state_;
};

// Why a wait ended without a value.
enum class ReplyFailure { TimedOut, Lost };

template <typename T>
class ReplyReceiver {
public:
    explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
    ReplyReceiver(ReplyReceiver&&) noexcept = default;
    ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
    ReplyReceiver(const ReplyReceiver&) = delete;
    ReplyReceiver& operator=(const ReplyReceiver&) = delete;
    ~ReplyReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
    }

    // Waits on the steady clock until the reply arrives, the sender is dropped unsent, or the deadline passes.
    std::variant<T, ReplyFailure> wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(state_->mutex);
        const bool settled = state_->ready.wait_until(lock, deadline, [&] { return state_->value.has_value() || !state_->sender_alive; });
        if (state_->value.has_value()) return std::move(*state_->value);
        if (!settled) return ReplyFailure::TimedOut;
        return ReplyFailure::Lost;
    }

private:
    std::shared_ptr<detail::ReplyState<T>> state_;
};

template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
    auto state = std::make_shared<detail::ReplyState<T>>();
    return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace tessel
