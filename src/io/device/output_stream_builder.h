// The one builder of started output streams for the speaker and the cue player: the player's fill step writes
// floats into a scratch buffer and the data callback converts them to the device's format. Also the cue's fill.
// Called by the speaker output and by play_cue_sound.
#pragma once

#include "core/audio_error.h"
#include "core/expected.h"
#include "core/log.h"
#include "io/device/audio_host.h"
#include "io/device/find_device.h"
#include "io/device/sample_conversion.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tessel {

inline constexpr std::size_t OUTPUT_SCRATCH_SAMPLES = 16384;

// What an output stream's data callback owns: the float scratch buffer, the player's fill state, the device
// channel count.
template <typename Fill>
struct OutputCallbackState {
    std::vector<float> scratch;
    Fill fill;
    std::size_t channels = 0;
};

// real-time: one device buffer. Grows the scratch only for a buffer larger than any before.
template <typename Fill>
void output_data_callback(OutputCallbackState<Fill>& state, OutputBuffer& buffer) {
    const std::size_t n = buffer.samples;
    if (n == 0 || state.channels == 0) return;
    if (state.scratch.size() < n) state.scratch.resize(n, 0.0f);
    state.fill(std::span<float>(state.scratch.data(), n), state.channels);
    convert_f32_to_output(state.scratch.data(), buffer);
}

namespace detail {
// "Default" or "Fixed(n)", as the failure log shows the requested buffer size.
inline std::string buffer_size_debug(const StreamConfig& config) {
    return config.buffer_frames ? "Fixed(" + std::to_string(*config.buffer_frames) + ")" : "Default";
}
}  // namespace detail

// Builds and starts an output stream on the device. `fill(span<float> scratch, size_t channels)` is the player's
// fill step; `on_error(const DeviceError&)` its error handler. Both are released when building fails.
template <typename Fill, typename OnError>
Expected<std::unique_ptr<AudioStream>, AudioError> build_output_stream(AudioHost& host, const OutputDeviceSpec& spec,
                                                                      SampleFormat format, std::size_t channels,
                                                                      Fill fill, OnError on_error) {
    if (!sample_format_convertible(format)) {
        return Unexpected(
            AudioError::validation("unsupported output sample format: " + std::string(sample_format_name(format))));
    }
    auto state = std::make_unique<OutputCallbackState<Fill>>(
        OutputCallbackState<Fill>{std::vector<float>(OUTPUT_SCRATCH_SAMPLES, 0.0f), std::move(fill), channels});
    auto built = host.build_output_stream(
        spec.device, spec.config.config, format,
        make_output_callbacks([state = std::move(state)](OutputBuffer& buffer) { output_data_callback(*state, buffer); },
                              std::move(on_error)));
    if (!built) {
        log::error("qova_tessel_lib::audio::streams", "failed to build output stream",
                   {log::display("device", spec.device.name.value_or("<unknown>")),
                    log::field("requested_sample_rate", spec.config.config.sample_rate),
                    log::field("requested_channels", spec.config.config.channels),
                    log::display("buffer_size", detail::buffer_size_debug(spec.config.config)),
                    log::display("error_debug", built.error().debug()), log::display("error", built.error().display())});
        return Unexpected(AudioError::stream("output build: " + built.error().display()));
    }
    std::unique_ptr<AudioStream> stream = std::move(built).value();
    if (auto played = stream->play(); !played) {
        return Unexpected(AudioError::stream("output play: " + played.error().display()));
    }
    return stream;
}

// A decoded cue as its output stream plays it: mono samples at the device rate, repeated on every channel.
struct CuePlayback {
    std::vector<float> samples;
    std::size_t position = 0;
    std::size_t channels = 1;
    float gain = 1.0f;

    // real-time: the cue's fill step; silence after the end, the position keeps growing.
    void operator()(std::span<float> scratch, std::size_t device_channels);
};

// Builds and starts the cue's output stream; stream errors of a cue are ignored.
Expected<std::unique_ptr<AudioStream>, AudioError> build_cue_output_stream(AudioHost& host,
                                                                          const OutputDeviceSpec& spec,
                                                                          SampleFormat format, std::size_t channels,
                                                                          CuePlayback playback);

}  // namespace tessel
