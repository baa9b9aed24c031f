// Text forms of DeviceKind for JSON, error texts and argument decoding.
// Called by the device records, the device-volume code and the device commands.
#include "io/device/device_kind.h"

namespace tessel {

std::string_view device_kind_json(DeviceKind kind) { return kind == DeviceKind::Input ? "input" : "output"; }

std::string_view device_kind_debug(DeviceKind kind) { return kind == DeviceKind::Input ? "Input" : "Output"; }

std::optional<DeviceKind> parse_device_kind(std::string_view text) {
    if (text == "input") return DeviceKind::Input;
    if (text == "output") return DeviceKind::Output;
    return std::nullopt;
}

std::string device_kind_parse_error(std::string_view text) {
    return "unknown variant `" + std::string(text) + "`, expected `input` or `output`";
}

}  // namespace tessel
