// The records plug-in hosting answers with: a plug-in found by a scan, one parameter of a live instance and the
// status of a node's instance, with their JSON forms (key order fixed). Made by the format backends, sent by the
// plug-in commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "graph/plugin_format.h"

namespace tessel {

struct PluginDescriptor {
    std::string uid;  // "clap:" or "vst3:", the file path, ":", the plug-in id
    PluginFormat format = PluginFormat::Clap;
    std::string path;
    std::string plugin_id;
    std::string name;
    std::string vendor;
    std::string version;
    bool operator==(const PluginDescriptor&) const = default;
};

struct PluginParamInfo {
    std::uint32_t id = 0;
    std::string name;
    double min = 0.0, max = 0.0, default_value = 0.0, value = 0.0;
    bool stepped = false;
    bool read_only = false;
    bool operator==(const PluginParamInfo&) const = default;
};

struct PluginStatus {
    std::optional<std::string> path;
    bool has_editor = false;
    bool operator==(const PluginStatus&) const = default;
};

// An editor's size in logical pixels.
struct EditorSize {
    std::uint32_t width = 0, height = 0;
    bool operator==(const EditorSize&) const = default;
};

// Keys uid, format, path, pluginId, name, vendor, version.
nlohmann::ordered_json to_json(const PluginDescriptor& d);
// Keys id, name, min, max, default, value, stepped, readOnly; a number that is not finite is null.
nlohmann::ordered_json to_json(const PluginParamInfo& p);
// Keys path, hasEditor.
nlohmann::ordered_json to_json(const PluginStatus& s);

}  // namespace tessel
