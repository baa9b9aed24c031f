// The records in which the audio side describes devices, device volumes and the capture permission to the
// front-end, with their JSON forms (keys in the stated order). Built by the device commands and the volume watch.
#pragma once

#include "io/device/device_kind.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tessel {

// One entry of the device lists: id and name are both the platform's device name.
struct AudioDeviceInfo {
    std::string id;
    std::string name;
    DeviceKind kind = DeviceKind::Input;
};

// The default stream format of a device; the exchange format is always "f32".
struct DeviceFormat {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// The system volume of one device: scalar 0..1 (0 when muted), dB (-120 when muted; none when unreadable).
struct DeviceVolume {
    float scalar = 0.0f;
    std::optional<float> db;
    bool operator==(const DeviceVolume&) const = default;
};

// Payload of "audio://device_volume".
struct DeviceVolumeEvent {
    DeviceKind kind = DeviceKind::Output;
    std::string name;
    DeviceVolume volume;
};

enum class CapturePermissionKind : unsigned char { SystemAudio, ScreenRecording, None };
enum class CapturePermissionState : unsigned char { Allowed, Denied, Unknown };

struct CapturePermission {
    CapturePermissionKind kind = CapturePermissionKind::None;
    CapturePermissionState state = CapturePermissionState::Unknown;
};

// On this platform no capture permission exists.
inline CapturePermission check_capture_permission() { return {}; }

nlohmann::ordered_json to_json(const AudioDeviceInfo& info);
nlohmann::ordered_json to_json(const DeviceFormat& format);
nlohmann::ordered_json to_json(const DeviceVolume& volume);
nlohmann::ordered_json to_json(const DeviceVolumeEvent& event);
nlohmann::ordered_json to_json(const CapturePermission& permission);

// A 32-bit float as JSON the way it prints (0.3f gives 0.3, not 0.30000001192092896); null when not finite.
nlohmann::ordered_json json_f32(float value);

}  // namespace tessel
