// JSON writers of the device records: exact keys in the stated order, null for absent or non-finite floats.
// Called by the device commands and by the volume watch when it emits "audio://device_volume".
#include "io/device/device_records.h"

#include <charconv>
#include <cmath>

namespace tessel {

nlohmann::ordered_json json_f32(float value) {
    if (!std::isfinite(value)) return nullptr;
    // The shortest text that reads back as this float, read as a double, prints the same way. Both conversions
    // ignore the locale: the window's toolkit sets LC_NUMERIC to the user's, where strtod stops at a '.'.
    char text[64];
    const auto written = std::to_chars(text, text + sizeof(text), value);
    if (written.ec != std::errc()) return static_cast<double>(value);
    double shortest = 0;
    const auto read = std::from_chars(text, written.ptr, shortest);
    if (read.ec != std::errc() || read.ptr != written.ptr) return static_cast<double>(value);
    return shortest;
}

nlohmann::ordered_json to_json(const AudioDeviceInfo& info) {
    nlohmann::ordered_json out;
    out["id"] = info.id;
    out["name"] = info.name;
    out["kind"] = device_kind_json(info.kind);
    return out;
}

nlohmann::ordered_json to_json(const DeviceFormat& format) {
    nlohmann::ordered_json out;
    out["sampleRate"] = format.sample_rate;
    out["channels"] = format.channels;
    out["sampleFormat"] = "f32";
    return out;
}

nlohmann::ordered_json to_json(const DeviceVolume& volume) {
    nlohmann::ordered_json out;
    out["scalar"] = json_f32(volume.scalar);
    out["db"] = volume.db ? json_f32(*volume.db) : nlohmann::ordered_json(nullptr);
    return out;
}

nlohmann::ordered_json to_json(const DeviceVolumeEvent& event) {
    nlohmann::ordered_json out;
    out["kind"] = device_kind_json(event.kind);
    out["name"] = event.name;
    out["scalar"] = json_f32(event.volume.scalar);
    out["db"] = event.volume.db ? json_f32(*event.volume.db) : nlohmann::ordered_json(nullptr);
    return out;
}

nlohmann::ordered_json to_json(const CapturePermission& permission) {
    static constexpr const char* kinds[] = {"systemaudio", "screenrecording", "none"};
    static constexpr const char* states[] = {"allowed", "denied", "unknown"};
    nlohmann::ordered_json out;
    out["kind"] = kinds[static_cast<int>(permission.kind)];
    out["state"] = states[static_cast<int>(permission.state)];
    return out;
}

}  // namespace tessel
