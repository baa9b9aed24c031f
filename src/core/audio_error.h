// The one error type of the audio side: device, host, stream, plug-in and validation failures and the two
// pipeline-state refusals. Raised by graph validation, the audio thread, devices, encoders, plug-ins and streams.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessel {

class AudioError {
public:
    enum class Kind : std::uint8_t { Device, Host, Stream, Plugin, Validation, NotRunning, AlreadyRunning };

    static AudioError device(std::string text) { return AudioError(Kind::Device, std::move(text)); }
    static AudioError host(std::string text) { return AudioError(Kind::Host, std::move(text)); }
    static AudioError stream(std::string text) { return AudioError(Kind::Stream, std::move(text)); }
    static AudioError plugin(std::string text) { return AudioError(Kind::Plugin, std::move(text)); }
    static AudioError validation(std::string text) { return AudioError(Kind::Validation, std::move(text)); }
    static AudioError not_running() { return AudioError(Kind::NotRunning, {}); }
    static AudioError already_running() { return AudioError(Kind::AlreadyRunning, {}); }

    Kind kind() const { return kind_; }
    // The detail text of the five text variants; empty for NotRunning and AlreadyRunning.
    const std::string& text() const { return text_; }

    // What the user reads: "audio device error: {text}", "audio host error: {text}",
    // "audio stream error: {text}", "plugin error: {text}", "invalid graph: {text}", "not running",
    // "already running".
    std::string display() const;
    // For log fields and failed expectations: the variant name, with the text as a quoted literal
    // for the text variants: Validation("no routing"), NotRunning.
    std::string diagnostic() const;
    // The JSON form: one JSON string holding the display text.
    std::string to_json() const;

    bool operator==(const AudioError&) const = default;

private:
    AudioError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

// The variant name: "Device", "Host", "Stream", "Plugin", "Validation", "NotRunning", "AlreadyRunning".
std::string_view audio_error_kind_name(AudioError::Kind kind);

}  // namespace tessel
