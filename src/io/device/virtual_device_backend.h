// The platform's virtual audio devices behind the virtual device commands: the driver's status, install and
// uninstall, and making the system's virtual devices match a list. Backends: PulseAudio null sinks with remap
// sources (platform/pulse), and the driverless form, whose texts the front-end also knows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/device/virtual_device_config.h"
#include "core/expected.h"

namespace tessel {

struct VirtualDriverStatus {
    bool installed = false;
    std::optional<std::uint32_t> installed_version;
    std::uint32_t current_version = 4;
    bool needs_update = false;
};

// {"installed", "installedVersion", "currentVersion", "needsUpdate"} in that order.
nlohmann::ordered_json to_json(const VirtualDriverStatus& status);

inline constexpr std::string_view VIRTUAL_DEVICES_UNSUPPORTED = "virtual audio devices are not supported on Windows yet";

class VirtualDeviceBackend {
public:
    virtual ~VirtualDeviceBackend() = default;
    // False when this platform cannot have virtual devices at all (checked before anything is stopped).
    virtual bool supported() const = 0;
    virtual VirtualDriverStatus status() = 0;
    virtual Expected<void, std::string> install() = 0;
    virtual void uninstall() = 0;
    // Blocking: creates, updates and removes the system's virtual devices to match the list.
    virtual Expected<void, std::string> apply(const std::vector<VirtualDeviceConfig>& devices) = 0;
};

// No driver: status {false, null, 4, false}; install and apply fail with VIRTUAL_DEVICES_UNSUPPORTED.
class DriverlessVirtualDevices final : public VirtualDeviceBackend {
public:
    bool supported() const override { return false; }
    VirtualDriverStatus status() override { return {}; }
    Expected<void, std::string> install() override { return Unexpected(std::string(VIRTUAL_DEVICES_UNSUPPORTED)); }
    void uninstall() override {}
    Expected<void, std::string> apply(const std::vector<VirtualDeviceConfig>&) override {
        return Unexpected(std::string(VIRTUAL_DEVICES_UNSUPPORTED));
    }
};

}  // namespace tessel
