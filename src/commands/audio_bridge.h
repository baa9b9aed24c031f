// The bridge from a command task to the audio thread: the request is sent and awaited from a blocking-pool job
// (at most 5 s), so no worker thread waits. Its four failures are Stream errors: "audio thread is gone",
// "audio thread did not respond within 5s", "audio thread reply lost" and "audio request task failed".
// Used by the lifecycle, control and virtual-device commands.
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.h"
#include "async/run_blocking.h"
#include "commands/app_state.h"
#include "core/expected.h"
#include "engine/control/audio_request.h"

namespace tessel::commands {

inline constexpr std::string_view AUDIO_REQUEST_TASK_FAILED = "audio request task failed";

// The audio thread's reply to the message `make(reply_sender)` builds, or a bridge failure.
template <typename Reply, typename Make>
boost::asio::awaitable<Expected<Reply, AudioError>> send_audio_request(const AppState& state, async::BlockingPool& pool,
                                                                       Make make,
                                                                       std::chrono::seconds timeout = AUDIO_REPLY_TIMEOUT) {
    auto job = [sender = state.audio_tx, make = std::move(make), timeout]() mutable {
        return call_audio_thread<Reply>(sender, std::move(make), timeout);
    };
    // Every awaitable here is built in its own statement, so no temporary with a destructor spans a suspension
    // (g++ 12 can destroy such a temporary twice).
    auto request = async::run_blocking(pool, std::move(job));
    auto outcome = co_await std::move(request);
    if (!outcome) co_return Unexpected(AudioError::stream(std::string(AUDIO_REQUEST_TASK_FAILED)));
    co_return std::move(*outcome);
}

// For requests whose reply is itself a result: one error, whichever level it came from.
template <typename Make>
boost::asio::awaitable<AudioResult> send_audio_request_result(const AppState& state, async::BlockingPool& pool, Make make,
                                                              std::chrono::seconds timeout = AUDIO_REPLY_TIMEOUT) {
    auto request = send_audio_request<AudioResult>(state, pool, std::move(make), timeout);
    auto reply = co_await std::move(request);
    if (!reply) co_return std::move(reply).error();
    co_return std::move(*reply);
}

}  // namespace tessel::commands
