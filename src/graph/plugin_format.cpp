// The plug-in format named in a plug-in node's data: CLAP, Audio Unit or VST3, with its JSON names.
// Used by the plug-in node record, effect settings and plug-in hosting.
#include "graph/plugin_format.h"

namespace tessel {

std::string_view plugin_format_name(PluginFormat format) {
    return PLUGIN_FORMAT_NAMES[static_cast<std::size_t>(format)];
}

json_read::ReadResult<PluginFormat> read_plugin_format(const nlohmann::json& value) {
    auto index = json_read::read_enum_index(value, PLUGIN_FORMAT_NAMES);
    if (!index) return Unexpected(std::move(index).error());
    return static_cast<PluginFormat>(*index);
}

}  // namespace tessel
