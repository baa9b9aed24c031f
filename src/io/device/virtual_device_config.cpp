// Reading the `devices` argument of apply_virtual_devices with the strict reader's messages.
// Called by the argument decoder.
#include "io/device/virtual_device_config.h"

namespace tessel {

namespace {

// Reads a JSON array into device configs, stopping at the first error, so a caller gets either the
// full list or one message. Fields are checked in the order id, name, channels, which decides the
// message when several are wrong. Keys other than these are ignored.
json_read::ReadResult<VirtualDeviceConfig> read_one(const nlohmann::json& value) {
    if (!value.is_object()) return Unexpected(json_read::invalid_type_of(value, "struct VirtualDeviceConfig"));
    VirtualDeviceConfig config;
    const auto id = value.find("id");
    if (id == value.end()) return Unexpected(json_read::missing_field("id"));
    auto id_text = json_read::read_text(*id);
    if (!id_text) return Unexpected(std::move(id_text).error());
    config.id = std::move(*id_text);
    const auto name = value.find("name");
    if (name == value.end()) return Unexpected(json_read::missing_field("name"));
    auto name_text = json_read::read_text(*name);
    if (!name_text) return Unexpected(std::move(name_text).error());
    config.name = std::move(*name_text);
    // An absent channels key keeps the struct's initial value; a present one must pass read_u32.
    if (const auto channels = value.find("channels"); channels != value.end()) {
        auto count = json_read::read_u32(*channels);
        if (!count) return Unexpected(std::move(count).error());
        config.channels = *count;
    }
    return config;
}

}  // namespace

json_read::ReadResult<std::vector<VirtualDeviceConfig>> read_virtual_devices(const nlohmann::json& value) {
    if (!value.is_array()) return Unexpected(json_read::invalid_type_of(value, "a sequence"));
    std::vector<VirtualDeviceConfig> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        auto config = read_one(element);
        // One bad element drops the configs already read; an empty array succeeds with an empty
        // list.
        if (!config) return Unexpected(std::move(config).error());
        out.push_back(std::move(*config));
    }
    return out;
}

}  // namespace tessel
