// Device lists, lookup by name and default formats over the installed audio host.
// Called by the pipeline build (microphones, speakers), the device commands and the cue player.
#include "io/device/find_device.h"

#include <unordered_set>

namespace tessel {

// Turns the host's device list into entries a caller can pick, and a picked id back into a device
// and its format. A listed id is the platform name itself, and lookup compares that same text, so
// both sides must keep using the raw name. Every listing or lookup asks the host again, so a
// listed device may be gone when it is opened.
Expected<std::vector<AudioDeviceInfo>, AudioError> list_audio_devices(AudioHost& host, DeviceKind kind) {
    auto devices = host.devices(kind);
    if (!devices) return Unexpected(AudioError::host(devices.error().display()));
    std::vector<AudioDeviceInfo> out;
    std::unordered_set<std::string> seen;
    for (const auto& device : *devices) {
        // The null test must come first because insert reads the name; names A, none, B, A give A,
        // B.
        if (!device.name || !seen.insert(*device.name).second) continue;
        out.push_back(AudioDeviceInfo{*device.name, *device.name, kind});
    }
    return out;
}

Expected<AudioDevice, AudioError> find_device(AudioHost& host, DeviceKind kind, const std::string& id) {
    auto devices = host.devices(kind);
    if (!devices) return Unexpected(AudioError::host(devices.error().display()));
    for (auto& device : *devices) {
        // The list is local and ends with this call, so the match is moved out.
        if (device.name && *device.name == id) return std::move(device);
    }
    return Unexpected(AudioError::device("device not found: " + id));
}

Expected<DeviceConfig, AudioError> default_device_config(AudioHost& host, const AudioDevice& device,
                                                         const std::string& name) {
    auto config = host.default_config(device);
    if (!config) return Unexpected(AudioError::device("default config for " + name + ": " + config.error().display()));
    return std::move(config).value();
}

Expected<OutputDeviceSpec, AudioError> open_cue_output(AudioHost& host, const std::string& id) {
    auto device = find_device(host, DeviceKind::Output, id);
    if (!device) return Unexpected(device.error());
    auto config = default_device_config(host, *device, id);
    if (!config) return Unexpected(config.error());
    return OutputDeviceSpec{std::move(device).value(), std::move(config).value()};
}

}  // namespace tessel
