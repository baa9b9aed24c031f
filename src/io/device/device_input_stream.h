// Microphone capture: a device input stream whose data callback converts each block to floats, meters it and
// pushes it into the input's bridge, and whose error callback marks the input failed and reports it. Opened by the
// pipeline build for a microphone input, and again on the same bridge when a failed input's device is back; the
// returned stream is the running input.
#pragma once

#include "core/app_handle.h"
#include "core/audio_error.h"
#include "core/expected.h"
#include "io/device/audio_host.h"
#include "io/input_broadcast.h"

#include <cstddef>
#include <functional>
#include <atomic>
#include <memory>
#include <span>
#include <string>

namespace tessel {

inline constexpr std::size_t INPUT_SCRATCH_SAMPLES = 16384;

// real-time: meters one converted block (interleaved, the device's channel count).
using InputMeter = std::function<void(std::span<const float> block, std::size_t channels)>;

// What the stream's error callback owns: where it reports and the input's failed cell, which it sets.
struct InputErrorContext {
    AppHandle app;
    std::string node_id;
    std::shared_ptr<std::atomic<bool>> failed;
};

// Builds and starts the capture stream. The stream shares the bridge while it lives: once it is released the
// bridge's holder may hand it to the next stream of the input (nothing else pushes into it). Errors: Validation
// "unsupported input sample format: {format}", Stream "input build: {error}", Stream "input play: {error}"; the
// meter and the stream's share of the bridge are released on failure.
Expected<std::unique_ptr<AudioStream>, AudioError> open_device_input_stream(AudioHost& host, const AudioDevice& device,
                                                                           const DeviceConfig& config,
                                                                           std::shared_ptr<InputBridge> bridge,
                                                                           InputMeter meter, InputErrorContext context);

// Marks the input failed, counts the error, logs "input stream error", emits "audio://state"
// {"kind":"error","message":"input: ..."} and "audio://node_error" {"error":"input: ...","nodeId"}.
void on_input_stream_error(const InputErrorContext& context, const DeviceError& error);

// Pauses a capture stream before it is released; a failure is a warning only.
void pause_input_stream_on_teardown(AudioStream& stream);

}  // namespace tessel
