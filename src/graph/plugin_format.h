// The plug-in format named in a plug-in node's data: CLAP, Audio Unit or VST3, with its JSON names.
// Used by the plug-in node record, effect settings and plug-in hosting.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_value_read.h"

namespace tessel {

enum class PluginFormat : std::uint8_t { Clap, Au, Vst3 };

inline constexpr std::array<std::string_view, 3> PLUGIN_FORMAT_NAMES = {"clap", "au", "vst3"};

std::string_view plugin_format_name(PluginFormat format);

// "clap", "au" or "vst3", or the object {"<name>": null}; messages of the strict enum reader.
json_read::ReadResult<PluginFormat> read_plugin_format(const nlohmann::json& value);

}  // namespace tessel
