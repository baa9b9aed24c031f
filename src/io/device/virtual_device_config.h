// One software audio device the virtual devices page asks for ({id, name, channels}) and its strict reader.
// Decoded as the `devices` argument of apply_virtual_devices; applied by the virtual device backend.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_value_read.h"

namespace tessel {

struct VirtualDeviceConfig {
    std::string id;
    std::string name;
    std::uint32_t channels = 2;  // when the key is absent
    bool operator==(const VirtualDeviceConfig&) const = default;
};

// An array of {id, name, channels?}; other keys are ignored. The reader's message on failure
// ("invalid type: map, expected a sequence", "missing field `id`", ...).
json_read::ReadResult<std::vector<VirtualDeviceConfig>> read_virtual_devices(const nlohmann::json& value);

}  // namespace tessel
