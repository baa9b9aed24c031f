// The one error type of the audio side: device, host, stream, plug-in and validation failures and the two
// pipeline-state refusals. Raised by graph validation, the audio thread, devices, encoders, plug-ins and streams.
#include "core/audio_error.h"

#include <nlohmann/json.hpp>

#include "core/debug_quote.h"

namespace tessel {

std::string_view audio_error_kind_name(AudioError::Kind kind) {
    switch (kind) {
        case AudioError::Kind::Device: return "Device";
        case AudioError::Kind::Host: return "Host";
        case AudioError::Kind::Stream: return "Stream";
        case AudioError::Kind::Plugin: return "Plugin";
        case AudioError::Kind::Validation: return "Validation";
        case AudioError::Kind::NotRunning: return "NotRunning";
        case AudioError::Kind::AlreadyRunning: return "AlreadyRunning";
    }
    return "Unknown";
}

std::string AudioError::display() const {
    switch (kind_) {
        case Kind::Device: return "audio device error: " + text_;
        case Kind::Host: return "audio host error: " + text_;
        case Kind::Stream: return "audio stream error: " + text_;
        case Kind::Plugin: return "plugin error: " + text_;
        case Kind::Validation: return "invalid graph: " + text_;
        case Kind::NotRunning: return "not running";
        case Kind::AlreadyRunning: return "already running";
    }
    return text_;
}

std::string AudioError::diagnostic() const {
    std::string out(audio_error_kind_name(kind_));
    if (kind_ == Kind::NotRunning || kind_ == Kind::AlreadyRunning) return out;
    out.push_back('(');
    append_debug_quoted(out, text_);
    out.push_back(')');
    return out;
}

std::string AudioError::to_json() const {
    // Replacing invalid UTF-8 keeps the JSON form total: formatting an error never fails.
    return nlohmann::json(display()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tessel
