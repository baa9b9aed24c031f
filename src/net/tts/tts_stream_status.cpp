// The status of one speech stream as the front-end sees it (state, provider, message, output measurements), the
// cell that holds it beside the stream's output figures, and the operations that change and publish it as
// "audio://tts_status". Used by the speech session and supervisor; the status query copies it.
#include "net/tts/tts_stream_status.h"

#include <limits>

namespace tessel::net {
namespace {

// 24 samples per millisecond at 24000 samples per second, rounded down.
std::uint32_t samples_to_ms(std::uint32_t samples) { return samples / 24; }

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    // Both branches name ordered_json because the conditional operator needs one common type; a
    // bare nullptr beside *value would not compile for a number.
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Splits the span into whole seconds and leftover milliseconds, rounding down: 1,234,567,890 ns
// gives 1 and 234, so 1234.
std::uint64_t whole_ms(std::chrono::steady_clock::duration elapsed) {
    // A negative count cast to unsigned would wrap to a huge latency, so a `now` earlier than the
    // first media counts as 0.
    if (elapsed.count() < 0) return 0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
    auto seconds = static_cast<std::uint64_t>(ns.count() / 1'000'000'000);
    auto sub_ms = static_cast<std::uint64_t>(ns.count() % 1'000'000'000) / 1'000'000;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // The limit is tested by division before multiplying, so the sum below cannot wrap; a span too
    // long is held at the maximum.
    if (seconds > (max - sub_ms) / 1000) return max;
    return seconds * 1000 + sub_ms;
}

}  // namespace

TtsStreamStatus idle_tts_status(std::string event_id, std::string language) {
    TtsStreamStatus status;
    status.event_id = std::move(event_id);
    status.language = std::move(language);
    status.state = TTS_STATE_IDLE;
    return status;
}

nlohmann::ordered_json tts_stream_status_json(const TtsStreamStatus& status) {
    // ordered_json keeps insertion order, so the order of these assignments is the key order of
    // the output.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["eventId"] = status.event_id;
    out["language"] = status.language;
    out["state"] = status.state;
    out["provider"] = or_null(status.provider);
    out["message"] = or_null(status.message);
    out["firstMediaToSourceDspMs"] = or_null(status.first_media_to_source_dsp_ms);
    out["latestOutputJitterDepthMs"] = status.latest_output_jitter_depth_ms;
    out["latestOutputJitterTargetMs"] = status.latest_output_jitter_target_ms;
    out["aggregateOutputUnderruns"] = status.aggregate_output_underruns;
    return out;
}

// The parameters are moved from first, so status_ is built from the members instead. This relies
// on event_id_ and language_ being declared before status_, since members initialise in
// declaration order.
TtsStatusCell::TtsStatusCell(std::string event_id, std::string language, std::shared_ptr<TtsOutputStats> stats,
                             AppHandle app)
    : event_id_(std::move(event_id)),
      language_(std::move(language)),
      stats_(std::move(stats)),
      app_(std::move(app)),
      status_(idle_tts_status(event_id_, language_)) {}

TtsStreamStatus TtsStatusCell::snapshot() const {
    std::lock_guard guard(lock_);
    return status_;
}

void set_tts_status(TtsStatusCell& cell, std::string_view state, std::optional<std::string> provider,
                    std::optional<std::string> message) {
    // The figures are read one by one, outside the status lock; they need not belong to one instant.
    std::uint64_t underruns = cell.stats_->underruns.load(std::memory_order_relaxed);
    std::uint32_t depth = cell.stats_->jitter_depth.load(std::memory_order_relaxed);
    std::uint32_t target = cell.stats_->jitter_target.load(std::memory_order_relaxed);
    TtsStreamStatus published;
    {
        // Reading the old latency and replacing the record happen under one lock; otherwise a
        // latency stored in between by update_tts_output_metrics would be lost.
        std::lock_guard guard(cell.lock_);
        TtsStreamStatus next;
        next.event_id = cell.event_id_;
        next.language = cell.language_;
        next.state = state;
        next.provider = std::move(provider);
        next.message = std::move(message);
        // The one value carried over from the old record; everything else is rebuilt from the
        // arguments, the cell's identity and the figures loaded above.
        next.first_media_to_source_dsp_ms = cell.status_.first_media_to_source_dsp_ms;
        // Converted from samples with the fraction dropped: 500 samples become 20 ms.
        next.latest_output_jitter_depth_ms = samples_to_ms(depth);
        next.latest_output_jitter_target_ms = samples_to_ms(target);
        next.aggregate_output_underruns = underruns;
        cell.status_ = next;
        published = std::move(next);
    }
    // Emits a private copy after the block has released the lock. std::mutex is not recursive, so
    // a handler calling snapshot() on this thread while it was held would deadlock.
    cell.app_.emit(TTS_STATUS_EVENT, tts_stream_status_json(published));
}

void publish_tts_status(TtsStatusCell& cell) {
    TtsStreamStatus copy = cell.snapshot();
    cell.app_.emit(TTS_STATUS_EVENT, tts_stream_status_json(copy));
}

void reset_tts_output_metrics(TtsStatusCell& cell) {
    cell.stats_->underruns.store(0, std::memory_order_relaxed);
    cell.stats_->jitter_depth.store(0, std::memory_order_relaxed);
    cell.stats_->jitter_target.store(0, std::memory_order_relaxed);
    // Flag and stored latency must both be cleared: a flag left true would let the next update
    // measure before new output exists, and a latency left in place would stop it measuring at
    // all.
    cell.stats_->first_output.store(false, std::memory_order_relaxed);
    std::lock_guard guard(cell.lock_);
    cell.status_.first_media_to_source_dsp_ms.reset();
    cell.status_.latest_output_jitter_depth_ms = 0;
    cell.status_.latest_output_jitter_target_ms = 0;
    cell.status_.aggregate_output_underruns = 0;
}

bool update_tts_output_metrics(TtsStatusCell& cell, std::optional<std::chrono::steady_clock::time_point> first_media,
                               std::chrono::steady_clock::time_point now) {
    bool first_output = cell.stats_->first_output.load(std::memory_order_relaxed);
    std::uint32_t depth = cell.stats_->jitter_depth.load(std::memory_order_relaxed);
    std::uint32_t target = cell.stats_->jitter_target.load(std::memory_order_relaxed);
    std::uint64_t underruns = cell.stats_->underruns.load(std::memory_order_relaxed);
    std::lock_guard guard(cell.lock_);
    bool measured = false;
    // The empty latency acts as the once-only latch, so later calls leave the first measurement
    // alone until a reset.
    if (first_output && !cell.status_.first_media_to_source_dsp_ms && first_media) {
        cell.status_.first_media_to_source_dsp_ms = whole_ms(now - *first_media);
        measured = true;
    }
    // Compared before the record is overwritten below, and with != so that a count that fell also
    // registers as a change.
    bool underruns_moved = cell.status_.aggregate_output_underruns != underruns;
    cell.status_.latest_output_jitter_depth_ms = samples_to_ms(depth);
    cell.status_.latest_output_jitter_target_ms = samples_to_ms(target);
    cell.status_.aggregate_output_underruns = underruns;
    // Depth and target are stored either way but left out of the result, so a caller that
    // publishes on true is not triggered by their movement alone.
    return measured || underruns_moved;
}

}  // namespace tessel::net
