// The status of one speech stream as the front-end sees it (state, provider, message, output measurements), the
// cell that holds it beside the stream's output figures, and the operations that change and publish it as
// "audio://tts_status". Used by the speech session and supervisor; the status query copies it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_handle.h"
#include "streams/stream_lane.h"

namespace tessel::net {

inline constexpr std::string_view TTS_STATUS_EVENT = "audio://tts_status";

inline constexpr std::string_view TTS_STATE_IDLE = "idle";
inline constexpr std::string_view TTS_STATE_CONNECTING = "connecting";
inline constexpr std::string_view TTS_STATE_STREAMING = "streaming";
inline constexpr std::string_view TTS_STATE_ERROR = "error";

struct TtsStreamStatus {
    std::string event_id;  // trimmed
    std::string language;  // normalised
    std::string state;     // "idle", "connecting", "streaming" or "error"
    std::optional<std::string> provider;
    std::optional<std::string> message;
    std::optional<std::uint64_t> first_media_to_source_dsp_ms;
    std::uint32_t latest_output_jitter_depth_ms = 0;
    std::uint32_t latest_output_jitter_target_ms = 0;
    std::uint64_t aggregate_output_underruns = 0;

    bool operator==(const TtsStreamStatus&) const = default;
};

// The record of a stream that has not connected (also the status query's answer for an unknown stream): state
// "idle", no provider, message or first-media latency, zero measurements.
TtsStreamStatus idle_tts_status(std::string event_id, std::string language);

// The record as JSON, all nine keys in this order, an absent value as null: eventId, language, state, provider,
// message, firstMediaToSourceDspMs, latestOutputJitterDepthMs, latestOutputJitterTargetMs, aggregateOutputUnderruns.
nlohmann::ordered_json tts_stream_status_json(const TtsStreamStatus& status);

// The status of one stream behind its own lock, with the output figures its graph source writes and the handle
// that publishes it. Created idle. The lock is held only to copy or replace the record, never while emitting.
class TtsStatusCell {
public:
    TtsStatusCell(std::string event_id, std::string language, std::shared_ptr<TtsOutputStats> stats, AppHandle app);

    const std::string& event_id() const { return event_id_; }
    const std::string& language() const { return language_; }
    const std::shared_ptr<TtsOutputStats>& stats() const { return stats_; }

    // A copy of the stored record.
    TtsStreamStatus snapshot() const;

private:
    friend void set_tts_status(TtsStatusCell&, std::string_view, std::optional<std::string>, std::optional<std::string>);
    friend void publish_tts_status(TtsStatusCell&);
    friend void reset_tts_output_metrics(TtsStatusCell&);
    friend bool update_tts_output_metrics(TtsStatusCell&, std::optional<std::chrono::steady_clock::time_point>,
                                          std::chrono::steady_clock::time_point);

    const std::string event_id_;
    const std::string language_;
    const std::shared_ptr<TtsOutputStats> stats_;
    const AppHandle app_;
    mutable std::mutex lock_;
    TtsStreamStatus status_;
};

// Replaces state, provider and message (an absent one becomes null), refreshes depth, target and underruns from
// the output figures, keeps the first-media latency, stores the record and publishes it, every time.
void set_tts_status(TtsStatusCell& cell, std::string_view state, std::optional<std::string> provider,
                    std::optional<std::string> message);

// Publishes the stored record unchanged.
void publish_tts_status(TtsStatusCell& cell);

// Zeroes the output figures (first-output flag cleared) and the record's measurements (latency null); state,
// provider and message stay. Publishes nothing.
void reset_tts_output_metrics(TtsStatusCell& cell);

// Copies the output figures into the record without publishing. Measures the first-media latency once: when the
// source has produced output, no latency is stored yet and `first_media` (arrival of the first audio after the
// stream went live) is given, as whole milliseconds from it to `now`. True when that latency was set or the
// underrun count changed; a change of depth or target alone gives false.
bool update_tts_output_metrics(TtsStatusCell& cell, std::optional<std::chrono::steady_clock::time_point> first_media,
                               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace tessel::net
