// The JSON form of the virtual driver's status, as virtual_driver_status answers it. See virtual_device_backend.h.
#include "io/device/virtual_device_backend.h"

namespace tessel {

nlohmann::ordered_json to_json(const VirtualDriverStatus& status) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["installed"] = status.installed;
    out["installedVersion"] = status.installed_version ? nlohmann::ordered_json(*status.installed_version) : nullptr;
    out["currentVersion"] = status.current_version;
    out["needsUpdate"] = status.needs_update;
    return out;
}

}  // namespace tessel
