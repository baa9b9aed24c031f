// A device stream on PulseAudio: a playback or record stream on its own connection and main loop thread, whose
// write or read callback is the data callback and whose failure is the stream error. Built by the PulseAudio host.
#pragma once

#include "io/device/audio_host.h"
#include "platform/pulse/pulse_connection.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tessel::pulse {

Expected<std::unique_ptr<AudioStream>, DeviceError> build_pulse_stream(const std::string& device_name,
                                                                      DeviceKind kind, const StreamConfig& config,
                                                                      SampleFormat format,
                                                                      std::unique_ptr<InputCallbacks> input,
                                                                      std::unique_ptr<OutputCallbacks> output);

// Underflows the sound server reported for the playback streams of this process so far: a device buffer that ran
// dry. Read by tests that prove a speaker keeps its device fed.
std::uint64_t playback_underflow_count();

}  // namespace tessel::pulse
