// A stand-in for the audio thread: receives AudioCommand messages on a thread of its own and lets the test decide
// what happens to each (answer at once, answer after a gate opens, drop it unanswered, throw). Used by the bridge
// and dispatcher tests to produce every failure of the audio-thread bridge.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>

#include "engine/control/audio_command.h"

namespace tessel::test {

// Answers a message with the idle defaults: success, false, none, 0.
inline void answer_idle(AudioCommand& command) {
    std::visit(
        [](auto& message) {
            using M = std::decay_t<decltype(message)>;
            if constexpr (std::is_same_v<M, AudioCommand::IsRunning>)
                message.reply.send(false);
            else if constexpr (std::is_same_v<M, AudioCommand::ActivePipelineId>)
                message.reply.send(std::nullopt);
            else if constexpr (std::is_same_v<M, AudioCommand::OutputLatencyMs>)
                message.reply.send(0u);
            else
                message.reply.send(AudioResult::success());
        },
        command.message);
}

class FakeAudioThread {
public:
    using Handler = std::function<void(AudioCommand&)>;

    explicit FakeAudioThread(Handler handler = answer_idle) : handler_(std::move(handler)) {
        auto [tx, rx] = make_command_channel<AudioCommand>();
        sender_ = std::move(tx);
        thread_ = std::thread([this, rx = std::move(rx)]() mutable {
            while (auto message = rx.receive()) {
                handled_started();
                handler_(*message);
            }
        });
    }
    ~FakeAudioThread() {
        sender_ = AudioCommandSender();
        if (thread_.joinable()) thread_.join();
    }

    const AudioCommandSender& sender() const { return sender_; }

    // Blocks the next handler calls until open() (the thread looks busy).
    void close_gate() {
        std::lock_guard lock(mutex_);
        gate_open_ = false;
    }
    void open_gate() {
        {
            std::lock_guard lock(mutex_);
            gate_open_ = true;
        }
        changed_.notify_all();
    }
    // For handlers: waits while the gate is closed.
    void wait_gate() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return gate_open_; });
    }
    std::size_t handled() const {
        std::lock_guard lock(mutex_);
        return handled_;
    }

private:
    void handled_started() {
        std::lock_guard lock(mutex_);
        ++handled_;
    }

    Handler handler_;
    AudioCommandSender sender_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool gate_open_ = true;
    std::size_t handled_ = 0;
};

}  // namespace tessel::test
