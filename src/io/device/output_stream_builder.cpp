// The cue player's fill step and stream builder.
// Called by play_cue_sound; the speaker's instance of the builder lives with the speaker output.
#include "io/device/output_stream_builder.h"

namespace tessel {

// real-time
void CuePlayback::operator()(std::span<float> scratch, std::size_t device_channels) {
    const std::size_t n = scratch.size();
    if (device_channels == 0 || n < device_channels) return;
    const std::size_t frames = n / device_channels;
    const std::size_t k = channels;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t at = position + i;
        const float s = at < samples.size() ? samples[at] : 0.0f;
        for (std::size_t c = 0; c < k && i * k + c < n; ++c) scratch[i * k + c] = s * gain;
    }
    position += frames;
}

Expected<std::unique_ptr<AudioStream>, AudioError> build_cue_output_stream(AudioHost& host,
                                                                          const OutputDeviceSpec& spec,
                                                                          SampleFormat format, std::size_t channels,
                                                                          CuePlayback playback) {
    return build_output_stream(host, spec, format, channels, std::move(playback), [](const DeviceError&) {});
}

}  // namespace tessel
