// Microphone capture: a device input stream whose data callback converts each block to floats, meters it and
// pushes it into the input's bridge, and whose error callback reports "audio://state" errors. Opened by the
// pipeline build for a microphone input; the returned stream is the running input.
#pragma once

#include "core/app_handle.h"
#include "core/audio_error.h"
#include "core/expected.h"
#include "io/device/audio_host.h"
#include "io/input_broadcast.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

namespace tessel {

inline constexpr std::size_t INPUT_SCRATCH_SAMPLES = 16384;

// real-time: meters one converted block (interleaved, the device's channel count).
using InputMeter = std::function<void(std::span<const float> block, std::size_t channels)>;

// Builds and starts the capture stream. Errors: Validation "unsupported input sample format: {format}",
// Stream "input build: {error}", Stream "input play: {error}". The bridge and meter are released on failure.
Expected<std::unique_ptr<AudioStream>, AudioError> open_device_input_stream(AudioHost& host, const AudioDevice& device,
                                                                           const DeviceConfig& config,
                                                                           InputBridge bridge, InputMeter meter,
                                                                           const AppHandle& app);

// Counts the error, logs "input stream error" and emits "audio://state" {"kind":"error","message":"input: ..."}.
void on_input_stream_error(const AppHandle& app, const DeviceError& error);

// Pauses a capture stream before it is released; a failure is a warning only.
void pause_input_stream_on_teardown(AudioStream& stream);

}  // namespace tessel
