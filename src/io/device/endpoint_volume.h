// The operating system's volume control of one device: mute, master level as a 0..1 scalar and in dB, and change
// notifications. Made by AudioHost::endpoint_volume; used by the device-volume commands and the volume watch.
#pragma once

#include "core/expected.h"
#include "io/device/device_error.h"

#include <functional>
#include <memory>

namespace tessel {

// A registered change notification; destroying it unregisters (no call starts after the destructor returns).
class VolumeNotification {
public:
    virtual ~VolumeNotification() = default;
};

class EndpointVolume {
public:
    virtual ~EndpointVolume() = default;
    virtual Expected<bool, DeviceError> mute() = 0;
    virtual Expected<float, DeviceError> master_scalar() = 0;
    // The master level in dB (may be -inf for a level of 0).
    virtual Expected<float, DeviceError> master_db() = 0;
    virtual Expected<void, DeviceError> set_mute(bool muted) = 0;
    virtual Expected<void, DeviceError> set_master_scalar(float scalar) = 0;
    // `notify` is called on a platform thread for every change of the device's volume or mute state.
    virtual Expected<std::unique_ptr<VolumeNotification>, DeviceError> register_change_notify(
        std::function<void()> notify) = 0;
};

}  // namespace tessel
