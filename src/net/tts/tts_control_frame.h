// A control frame of the speech service's media socket (one per text message): ready, reset or error, with the
// fields each kind reads. Read by the session for every text message; checked by the ready check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace tessel::net {

// The kinds of frame the client acts on; a frame with any other `op` is read and ignored.
inline constexpr std::string_view TTS_OP_READY = "tts.ready";
inline constexpr std::string_view TTS_OP_RESET = "tts.reset";
inline constexpr std::string_view TTS_OP_ERROR = "tts.error";

// The reset reason after which the session ends without error.
inline constexpr std::string_view TTS_REASON_PUBLISHER_DISCONNECTED = "publisher_disconnected";

struct ControlFrame {
    std::string op;
    std::optional<std::uint32_t> version;       // ready: absent or 1
    std::optional<std::string> event_id;        // ready: absent or the stream's event id
    std::optional<std::string> language;        // ready: absent or normalises to the stream's language
    std::optional<std::string> provider;        // ready and reset: the provider shown in the status
    std::optional<std::string> format;          // ready: the encoding name, absent or "pcm_s16le"
    std::optional<std::uint32_t> sample_rate;   // ready: absent or 24000
    std::optional<std::uint32_t> channels;      // ready: absent or 1
    std::optional<std::string> message;         // reset: the status message; error: the error text
    std::optional<std::string> code;            // error: the error text when `message` is absent
    std::optional<std::string> reason;          // reset: the status message when `message` is absent
    std::optional<bool> retryable;              // error: absent counts as true
    std::optional<bool> publisher_ready;        // ready: false keeps the audio blocked; absent counts as true

    bool operator==(const ControlFrame&) const = default;
};

// Reads the text of one media-socket message. Failures are the strict readers' descriptions naming the record
// as "struct ControlFrame"; the session ends on any of them with "TTS sent an invalid control frame.".
Expected<ControlFrame, std::string> read_control_frame(std::string_view text);

}  // namespace tessel::net
