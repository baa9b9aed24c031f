// The audio thread's command channel: an unbounded multi-producer, single-consumer FIFO of messages.
// Requesters hold clones of the sending end; the audio thread owns the receiving end and learns when every sender is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessel {

namespace detail {

template <typename T>
struct CommandChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class CommandReceiver;

// A sending end. Copies are clones: every clone keeps the channel open until it is dropped.
template <typename T>
class CommandSender {
public:
    CommandSender() = default;
    explicit CommandSender(std::shared_ptr<detail::CommandChannelState<T>> state) : state_(std::move(state)) { attach(); }
    CommandSender(const CommandSender& other) : state_(other.state_) { attach(); }
    CommandSender(CommandSender&& other) noexcept : state_(std::move(other.state_)) {}
    CommandSender& operator=(CommandSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~CommandSender() { detach(); }

    // Queues the message. When the receiver is gone the message is handed back unsent.
    std::optional<T> send(T message) const {
        if (!state_) return message;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return message;
            state_->queue.push_back(std::move(message));
        }
        state_->ready.notify_one();
        return std::nullopt;
    }

    bool valid() const { return state_ != nullptr; }

private:
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::CommandChannelState<T>> state_;
};

// The receiving end; not copyable. Dropping it makes every later send fail.
template <typename T>
class CommandReceiver {
public:
    explicit CommandReceiver(std::shared_ptr<detail::CommandChannelState<T>> state) : state_(std::move(state)) {}
    CommandReceiver(CommandReceiver&&) noexcept = default;
    CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
    CommandReceiver(const CommandReceiver&) = delete;
    CommandReceiver& operator=(const CommandReceiver&) = delete;
    ~CommandReceiver() { close(); }

    // Blocks until a message arrives; none once every sender is gone and the queue is empty.
    std::optional<T> receive() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (state_->queue.empty()) return std::nullopt;
        T message = std::move(state_->queue.front());
        state_->queue.pop_front();
        return message;
    }

    // Waits at most `wait` for a message: the message, or none when the wait ended without one. `closed` is set
    // when none will come any more (every sender is gone and the queue is empty).
    template <typename Rep, typename Period>
    std::optional<T> receive_for(std::chrono::duration<Rep, Period> wait, bool& closed) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_for(lock, wait, [&] { return !state_->queue.empty() || state_->senders == 0; });
        closed = state_->queue.empty() && state_->senders == 0;
        if (state_->queue.empty()) return std::nullopt;
        T message = std::move(state_->queue.front());
        state_->queue.pop_front();
        return message;
    }

    // Drops the receiving end: queued messages are released and later sends fail.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_.reset();
    }

private:
    std::shared_ptr<detail::CommandChannelState<T>> state_;
};

template <typename T>
std::pair<CommandSender<T>, CommandReceiver<T>> make_command_channel() {
    auto state = std::make_shared<detail::CommandChannelState<T>>();
    return {CommandSender<T>(state), CommandReceiver<T>(state)};
}

}  // namespace tessel
