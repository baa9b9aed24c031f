// Our declaration of the plug-in extension "clap.params": the parameter list and current values.
// Read by the CLAP instance for the parameter list the user interface shows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugins/clap/abi/audio_ports.h"
#include "plugins/clap/abi/process.h"

namespace tessel::clap_abi {

// Describes how the host lists, reads and converts a plug-in's parameters. The host walks indexes
// from 0 below count() with get_info, then uses the id found there for values and text.
inline constexpr const char* EXT_PARAMS = "clap.params";
// The flags are single bits to be tested with a mask: a value of 5 is stepped and hidden. Bit 1 is
// not declared here.
inline constexpr std::uint32_t PARAM_IS_STEPPED = 1u << 0;
inline constexpr std::uint32_t PARAM_IS_HIDDEN = 1u << 2;
inline constexpr std::uint32_t PARAM_IS_READONLY = 1u << 3;

// The two text arrays lie inside the record: 16 + 256 puts `module` at 272, and 272 + 1024 puts
// min_value at 1296.
struct ParamInfo {
    std::uint32_t id;
    std::uint32_t flags;
    void* cookie;
    char name[NAME_SIZE];
    char module[PATH_SIZE];
    double min_value;
    double max_value;
    double default_value;
};

struct PluginParams {
    std::uint32_t (*count)(const Plugin* plugin);
    bool (*get_info)(const Plugin* plugin, std::uint32_t param_index, ParamInfo* info);
    bool (*get_value)(const Plugin* plugin, std::uint32_t param_id, double* value);
    bool (*value_to_text)(const Plugin* plugin, std::uint32_t param_id, double value, char* out, std::uint32_t capacity);
    bool (*text_to_value)(const Plugin* plugin, std::uint32_t param_id, const char* text, double* value);
    void (*flush)(const Plugin* plugin, const InputEvents* in, const OutputEvents* out);
};

static_assert(sizeof(ParamInfo) == 1320 && offsetof(ParamInfo, cookie) == 8 && offsetof(ParamInfo, name) == 16 &&
              offsetof(ParamInfo, module) == 272 && offsetof(ParamInfo, min_value) == 1296 &&
              offsetof(ParamInfo, default_value) == 1312);
static_assert(sizeof(PluginParams) == 48);

}  // namespace tessel::clap_abi
