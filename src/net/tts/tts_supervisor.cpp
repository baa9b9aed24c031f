// The speech stream's supervisor and its back-off (see tts_supervisor.h).
#include "net/tts/tts_supervisor.h"

#include <algorithm>
#include <array>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "core/log.h"
#include "net/tts/tts_session.h"

namespace tessel::net {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Alternates one stream between sessions, waits and idle polling, steered by its consumer count.
// ensure_tts_supervisor claims the stream's atomic started flag and spawns run_tts_supervisor,
// which wraps the supervise loop and turns a standard exception into a log entry and a cleared
// flag. Pauses after a session go through wait_while_demanded, so lost demand cuts them short, and
// tts_backoff_delay sizes the one before the next session. A successor can start only after the
// flag has been cleared.
constexpr std::array<std::uint64_t, 6> BACKOFF_BASE_MS{100, 250, 500, 1000, 2000, 5000};
// Last index of BACKOFF_BASE_MS; a larger value without a further entry would read past the array.
constexpr std::uint32_t MAX_ATTEMPT = 5;
constexpr std::int64_t IDLE_STOP_SECONDS = 2;
constexpr auto IDLE_POLL = 50ms;
constexpr auto WAIT_SLICE = 50ms;
constexpr auto NON_RETRYABLE_PAUSE = 30s;

asio::awaitable<void> supervise(std::shared_ptr<TtsStream> stream) {
    auto& clock = *stream->services->clock;
    std::uint32_t attempt = 0;
    // Starts as idle, so a supervisor that never sees a consumer also stops after
    // IDLE_STOP_SECONDS.
    std::optional<TtsClock::time_point> idle_since = clock.now();
    for (;;) {
        if (stream->consumers() > 0) {
            idle_since.reset();
            reset_tts_output_metrics(stream->status);
            set_tts_status(stream->status, TTS_STATE_CONNECTING, std::nullopt, std::nullopt);
            auto session = run_tts_session(stream);
            auto ended = co_await std::move(session);
            if (!ended) {
                attempt = 0;
            } else {
                log::warn(TTS_LOG_TARGET, "TTS stream ended",
                          {log::field("event_id", stream->event_id), log::field("language", stream->language),
                           log::field("error", ended->message)});
                set_tts_status(stream->status, TTS_STATE_ERROR, std::nullopt, ended->message);
                if (!ended->retryable) {
                    auto pausing = wait_while_demanded(*stream, NON_RETRYABLE_PAUSE);
                    const bool still = co_await std::move(pausing);
                    // Demand ended during the pause: idle_since is still empty here, so the idle
                    // branch starts the count afresh.
                    if (!still) continue;
                }
            }
            renew_stream_producer(*stream->registry, "0");
            reset_tts_output_metrics(stream->status);
            if (stream->consumers() == 0) {
                idle_since = clock.now();
                continue;
            }
            // The delay uses the attempt before it is raised: failures in a row take bases 100,
            // 250, 500 and so on, while a clean end goes back to 100. A non-retryable failure
            // waits this delay on top of its 30 s.
            const auto delay = tts_backoff_delay(attempt, stream->services->draw());
            attempt = std::min(attempt + 1, MAX_ATTEMPT);
            auto backing_off = wait_while_demanded(*stream, delay);
            (void)co_await std::move(backing_off);
            continue;
        }
        if (!idle_since) idle_since = clock.now();
        if (whole_seconds_between(*idle_since, clock.now()) >= IDLE_STOP_SECONDS) break;
        // A consumer that came since the check at the loop's top gets its session without waiting
        // out a poll.
        if (stream->consumers() > 0) continue;
        auto polling = clock.sleep_for(IDLE_POLL);
        co_await std::move(polling);
    }
    // Set while the flag is still true, so it cannot overwrite the status of a successor.
    set_tts_status(stream->status, TTS_STATE_IDLE, std::nullopt, std::nullopt);
    log::info(TTS_LOG_TARGET, "TTS session stopped after demand ended",
              {log::field("event_id", stream->event_id), log::field("language", stream->language)});
    stream->started.store(false, std::memory_order_seq_cst);
    // A consumer attached before the store above found started true and spawned nothing; this
    // second look picks it up. If both sides call, the compare-exchange lets one through.
    if (stream->consumers() > 0) ensure_tts_supervisor(stream);
}

}  // namespace

void ensure_tts_supervisor(const std::shared_ptr<TtsStream>& stream) {
    bool expected = false;
    if (!stream->started.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) return;
    asio::co_spawn(asio::make_strand(stream->services->executor), run_tts_supervisor(stream), asio::detached);
}

asio::awaitable<void> run_tts_supervisor(std::shared_ptr<TtsStream> stream) {
    try {
        auto supervising = supervise(stream);
        co_await std::move(supervising);
    } catch (const std::exception& e) {
        // A supervisor that fails this way leaves the stream to the next ensure_tts_supervisor.
        log::error(TTS_LOG_TARGET, "TTS supervisor failed",
                   {log::field("event_id", stream->event_id), log::field("error", std::string(e.what()))});
        // Left true, the flag would make every later ensure_tts_supervisor return without
        // spawning.
        stream->started.store(false, std::memory_order_seq_cst);
    }
}

// Sleeps in slices of at most WAIT_SLICE and looks at the consumers between them: 120 ms is slept
// as 50, 50 and 20. The stream is held by reference, so the caller must keep it alive until the
// wait ends.
asio::awaitable<bool> wait_while_demanded(const TtsStream& stream, TtsClock::duration duration) {
    auto& clock = *stream.services->clock;
    const auto deadline = clock.now() + duration;
    for (;;) {
        const auto now = clock.now();
        if (now >= deadline) co_return stream.consumers() > 0;
        if (stream.consumers() == 0) co_return false;
        auto sleeping = clock.sleep_until(std::min<TtsClock::time_point>(deadline, now + WAIT_SLICE));
        co_await std::move(sleeping);
    }
}

std::chrono::milliseconds tts_backoff_delay(std::uint32_t attempt, std::uint32_t draw) {
    const unsigned __int128 base = BACKOFF_BASE_MS[std::min(attempt, MAX_ATTEMPT)];
    const unsigned __int128 r = std::min<std::uint32_t>(draw, 10000);
    // 80 % of the base plus a share of 40 % set by the draw: attempt 2 with draw 5000 gives 400 +
    // 200 * 5000 / 10000 = 500 ms. Attempts above 5 and draws above 10000 are clamped first, so
    // the result stays within 80 to 6000 ms.
    const unsigned __int128 ms = (base * 80) / 100 + ((base * 40) / 100 * r) / 10000;
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace tessel::net
