// Virtual audio devices on PulseAudio: each configured device is a null sink (an output other programs can play to)
// with a remap source over its monitor (an input other programs can record from), loaded as server modules and
// named "tessel_virtual_<n>". Implements the virtual device backend of io/device; made by tessel-cmd and the app.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "io/device/virtual_device_backend.h"

namespace tessel::pulse {

// The module arguments of one device: [null sink, remap source]. Names lose the characters that quote or escape
// module arguments (", ', \), so no name can add arguments of its own.
std::vector<std::pair<std::string, std::string>> virtual_device_modules(const VirtualDeviceConfig& device,
                                                                        std::size_t position);

// At most this many channels per device (PulseAudio's limit).
inline constexpr std::uint32_t MAX_VIRTUAL_DEVICE_CHANNELS = 32;

}  // namespace tessel::pulse

namespace tessel {

std::unique_ptr<VirtualDeviceBackend> make_pulse_virtual_devices();

}  // namespace tessel
