// The direction of a device (input = capture, output = render) and its JSON and debug forms.
// Used by the device layer, device volume, the device records and the device commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessel {

enum class DeviceKind : unsigned char { Input, Output };

// "input" / "output": the JSON text.
std::string_view device_kind_json(DeviceKind kind);
// "Input" / "Output": the debug name used inside error texts.
std::string_view device_kind_debug(DeviceKind kind);
// Reads exactly "input" or "output" (case-sensitive); anything else is none.
std::optional<DeviceKind> parse_device_kind(std::string_view text);
// The decoding error for a text that is not a DeviceKind, naming the expected texts.
std::string device_kind_parse_error(std::string_view text);

}  // namespace tessel
