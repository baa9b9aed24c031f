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
    // A request to the audio thread that ran out of time (a Stream error): the thread may still do the work.
    static AudioError timed_out(std::string text) {
        AudioError error(Kind::Stream, std::move(text));
        error.timed_out_ = true;
        return error;
    }
    // The same error, naming the recorder node whose file cannot be used (the user chooses another file).
    AudioError with_choose_file_node(std::string node_id) && {
        choose_file_node_id_ = std::move(node_id);
        return std::move(*this);
    }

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

    // Facts beside the display text, for callers that act on them (the front-end never reads them out of the
    // text): the recorder whose file must be chosen again (empty: none), and whether the audio thread timed out.
    const std::string& choose_file_node_id() const { return choose_file_node_id_; }
    bool timed_out() const { return timed_out_; }

    bool operator==(const AudioError&) const = default;

private:
    AudioError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::string choose_file_node_id_;
    bool timed_out_ = false;
};

// The variant name: "Device", "Host", "Stream", "Plugin", "Validation", "NotRunning", "AlreadyRunning".
std::string_view audio_error_kind_name(AudioError::Kind kind);

}  // namespace tessel
