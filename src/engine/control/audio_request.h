// The requester's side of the audio thread: send one command with a fresh reply channel and wait at most 5 s.
// Called by the command interface from a blocking worker, never from the event-loop thread.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "core/expected.h"
#include "engine/control/audio_command.h"

namespace tessel {

inline constexpr std::chrono::seconds AUDIO_REPLY_TIMEOUT{5};

// Sends the message that `make(reply_sender)` builds and waits for its reply until `timeout` after the send.
// Failures: "audio thread is gone" (the send failed), "audio thread did not respond within {}s" (the deadline
// passed; the audio thread still completes the work), "audio thread reply lost" (the reply end was dropped unsent).
template <typename Reply, typename Make>
Expected<Reply, AudioError> call_audio_thread(const AudioCommandSender& sender, Make&& make,
                                              std::chrono::seconds timeout = AUDIO_REPLY_TIMEOUT) {
    auto [reply_tx, reply_rx] = make_reply_channel<Reply>();
    AudioCommand command{std::forward<Make>(make)(std::move(reply_tx))};
    if (sender.send(std::move(command)).has_value()) return Unexpected(AudioError::stream("audio thread is gone"));
    auto outcome = reply_rx.wait_until(std::chrono::steady_clock::now() + timeout);
    if (auto* value = std::get_if<Reply>(&outcome)) return std::move(*value);
    if (std::get<ReplyFailure>(outcome) == ReplyFailure::TimedOut)
        return Unexpected(AudioError::timed_out("audio thread did not respond within " + std::to_string(timeout.count()) + "s"));
    return Unexpected(AudioError::stream("audio thread reply lost"));
}

// For the commands whose reply is itself a result: the reply's error, or the request's own failure.
template <typename Make>
AudioResult call_audio_thread_result(const AudioCommandSender& sender, Make&& make,
                                     std::chrono::seconds timeout = AUDIO_REPLY_TIMEOUT) {
    auto reply = call_audio_thread<AudioResult>(sender, std::forward<Make>(make), timeout);
    if (!reply) return std::move(reply).error();
    return std::move(*reply);
}

}  // namespace tessel
