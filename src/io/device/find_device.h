// Device lookup by name and default formats, with the system's error texts: the device lists of the commands,
// find_device, default_device_config and open_cue_output. Used by the pipeline build, the device commands and cues.
#pragma once

#include "core/audio_error.h"
#include "core/expected.h"
#include "io/device/audio_host.h"
#include "io/device/device_records.h"

#include <string>
#include <vector>

namespace tessel {

// A resolved output device with its default output format (buffer size: the platform default).
struct OutputDeviceSpec {
    AudioDevice device;
    DeviceConfig config;
};

// The devices of one direction as the lists show them: id = name = the platform name, unreadable names left out,
// a repeated name listed once (first occurrence), platform order. Host error: AudioError::Host.
Expected<std::vector<AudioDeviceInfo>, AudioError> list_audio_devices(AudioHost& host, DeviceKind kind);

// The first device of that direction whose name equals `id` byte for byte.
// Device "device not found: {id}"; Host with the platform's text when the list cannot be read.
Expected<AudioDevice, AudioError> find_device(AudioHost& host, DeviceKind kind, const std::string& id);

// The device's default stream format. Device "default config for {name}: {error}".
Expected<DeviceConfig, AudioError> default_device_config(AudioHost& host, const AudioDevice& device,
                                                         const std::string& name);

// find_device (output) and default_device_config together; used for speakers and cues.
Expected<OutputDeviceSpec, AudioError> open_cue_output(AudioHost& host, const std::string& id);

}  // namespace tessel
