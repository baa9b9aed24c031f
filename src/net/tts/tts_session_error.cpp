// The failure of one speech session (a text for the user and whether a retry may succeed), with the failures that
// the protocol pieces and the connection steps produce. Built by the session, read by its supervisor.
#include "net/tts/tts_session_error.h"

#include <algorithm>

namespace tessel::net {

TtsSessionError tts_format_mismatch_error() {
    return {"The TTS stream format does not match Tessel's mono 24 kHz contract.", false};
}

TtsSessionError tts_invalid_control_frame_error() { return {"TTS sent an invalid control frame.", false}; }

TtsSessionError tts_error_frame_error(const ControlFrame& frame) {
    std::string message = frame.message ? *frame.message
                          : frame.code  ? *frame.code
                                        : std::string("The TTS server reported an error.");
    return {std::move(message), frame.retryable.value_or(true)};
}

TtsSessionError tts_connect_timeout_error(TtsSocket socket) {
    return {socket == TtsSocket::Media ? "TTS media connection timed out." : "TTS demand connection timed out.", true};
}

TtsSessionError tts_connect_failed_error(TtsSocket socket, std::string_view detail) {
    std::string message = socket == TtsSocket::Media ? "TTS media connection failed: " : "TTS demand connection failed: ";
    message += detail;
    return {std::move(message), true};
}

Expected<std::string, TtsSessionError> tts_media_authorization(std::string_view ticket) {
    std::string value = "Bearer ";
    value += ticket;
    bool valid = std::none_of(value.begin(), value.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
    if (!valid) return Unexpected(TtsSessionError{"The TTS ticket is invalid.", false});
    return value;
}

}  // namespace tessel::net
