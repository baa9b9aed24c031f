// JSON of the plug-in records, keys in the order the front-end reads them.
// Called by the plug-in commands.
#include "plugins/plugin_records.h"

#include <cmath>

namespace tessel {
namespace {

// JSON has no notation for NaN or infinity, so a parameter with min 0.0 and an infinite max is
// sent with 0.0 and null.
nlohmann::ordered_json finite_or_null(double v) {
    return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const PluginDescriptor& d) {
    // An ordered_json object keeps insertion order, so moving an assignment below changes the key
    // order sent.
    nlohmann::ordered_json j;
    j["uid"] = d.uid;
    j["format"] = std::string(plugin_format_name(d.format));
    j["path"] = d.path;
    j["pluginId"] = d.plugin_id;
    j["name"] = d.name;
    j["vendor"] = d.vendor;
    j["version"] = d.version;
    return j;
}

nlohmann::ordered_json to_json(const PluginParamInfo& p) {
    nlohmann::ordered_json j;
    j["id"] = p.id;
    j["name"] = p.name;
    j["min"] = finite_or_null(p.min);
    j["max"] = finite_or_null(p.max);
    j["default"] = finite_or_null(p.default_value);
    j["value"] = finite_or_null(p.value);
    j["stepped"] = p.stepped;
    j["readOnly"] = p.read_only;
    return j;
}

nlohmann::ordered_json to_json(const PluginStatus& s) {
    nlohmann::ordered_json j;
    // The key is present even without a path: an absent path becomes null, while an empty string
    // stays an empty string.
    j["path"] = s.path ? nlohmann::ordered_json(*s.path) : nlohmann::ordered_json(nullptr);
    j["hasEditor"] = s.has_editor;
    return j;
}

}  // namespace tessel
