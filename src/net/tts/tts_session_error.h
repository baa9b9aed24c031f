// The failure of one speech session (a text for the user and whether a retry may succeed), with the failures that
// the protocol pieces and the connection steps produce. Built by the session, read by its supervisor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "net/tts/tts_control_frame.h"

namespace tessel::net {

struct TtsSessionError {
    std::string message;  // shown as the stream status's message in state "error"
    bool retryable = true;

    bool operator==(const TtsSessionError&) const = default;
};

// Which of a session's two WebSockets a connection failure concerns.
enum class TtsSocket : std::uint8_t { Media, Demand };

// "The TTS stream format does not match Tessel's mono 24 kHz contract.", not retryable.
TtsSessionError tts_format_mismatch_error();
// "TTS sent an invalid control frame.", not retryable: a media text message that does not read as a ControlFrame.
TtsSessionError tts_invalid_control_frame_error();
// A "tts.error" frame: its `message`, else its `code`, else "The TTS server reported an error."; retryable as
// the frame's `retryable` says, true when absent.
TtsSessionError tts_error_frame_error(const ControlFrame& frame);
// "TTS media connection timed out." / "TTS demand connection timed out.", retryable.
TtsSessionError tts_connect_timeout_error(TtsSocket socket);
// "TTS media connection failed: {detail}" / "TTS demand connection failed: {detail}", retryable.
TtsSessionError tts_connect_failed_error(TtsSocket socket, std::string_view detail);

// The media socket's `authorization` header value, "Bearer " followed by the ticket's token; fails with
// "The TTS ticket is invalid." (not retryable) when that is no valid header value (a control character other
// than tab, or the byte 127).
Expected<std::string, TtsSessionError> tts_media_authorization(std::string_view ticket);

}  // namespace tessel::net
