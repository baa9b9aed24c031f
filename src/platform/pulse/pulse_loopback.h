// Loopback captures on PulseAudio: the whole output is the default sink's monitor; one process tree is the set
// of its sink inputs, each recorded as a monitor stream and mixed. Opened by the PulseAudio host.
#pragma once

#include "io/device/capture_client.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tessel::pulse {

// Records a monitor source as 32-bit float at the given channel count and rate.
Expected<std::unique_ptr<CaptureClient>, DeviceError> open_monitor_loopback(const std::string& monitor_source,
                                                                           std::uint16_t channels,
                                                                           std::uint32_t rate);

// Records every sink input of the process and its descendants (now and later) as 32-bit float stereo at 48000 Hz.
Expected<std::unique_ptr<CaptureClient>, DeviceError> open_process_loopback(std::uint32_t process_id);

}  // namespace tessel::pulse
