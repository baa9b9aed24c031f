// The supervisor of one speech stream: runs its sessions one after another while a graph source reads the stream,
// shows failures as the stream's "error" status, waits a jittered, growing back-off between sessions, and stops
// (status "idle") once the stream has had no consumer for 2 s. One task per stream, on the asynchronous run time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "net/tts/tts_runtime.h"

namespace tessel::net {

inline constexpr std::string_view TTS_LOG_TARGET = "qova_tessel_lib::audio::tts_stream";

// Starts the stream's supervisor when none runs (its started flag goes from false to true); otherwise nothing.
// Called by the pipeline build after it attached a tts node, and by a stopping supervisor.
void ensure_tts_supervisor(const std::shared_ptr<TtsStream>& stream);

// The task body; it holds the stream until it stops.
boost::asio::awaitable<void> run_tts_supervisor(std::shared_ptr<TtsStream> stream);

// True when `duration` passed while the stream kept consumers; false as soon as it has none.
boost::asio::awaitable<bool> wait_while_demanded(const TtsStream& stream, TtsClock::duration duration);

// The wait before the next session: 0.8 to 1.2 times the base of `attempt` (100, 250, 500, 1000, 2000, then
// 5000 ms), placed by `draw` (0 to 10000).
std::chrono::milliseconds tts_backoff_delay(std::uint32_t attempt, std::uint32_t draw);

}  // namespace tessel::net
