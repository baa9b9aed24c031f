// Our declarations of the plug-in extensions "clap.audio-ports" and "clap.latency": the port layout and the
// latency a plug-in reports. Read by the CLAP instance at activation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugins/clap/abi/plugin.h"

namespace tessel::clap_abi {

inline constexpr const char* EXT_AUDIO_PORTS = "clap.audio-ports";
inline constexpr const char* EXT_LATENCY = "clap.latency";
inline constexpr std::size_t NAME_SIZE = 256;
inline constexpr std::size_t PATH_SIZE = 1024;

struct AudioPortInfo {
    std::uint32_t id;
    char name[NAME_SIZE];
    std::uint32_t flags;
    std::uint32_t channel_count;
    const char* port_type;
    std::uint32_t in_place_pair;
};

struct PluginAudioPorts {
    std::uint32_t (*count)(const Plugin* plugin, bool is_input);
    bool (*get)(const Plugin* plugin, std::uint32_t index, bool is_input, AudioPortInfo* info);
};

struct PluginLatency {
    std::uint32_t (*get)(const Plugin* plugin);
};

static_assert(sizeof(AudioPortInfo) == 288 && offsetof(AudioPortInfo, flags) == 260 &&
              offsetof(AudioPortInfo, channel_count) == 264 && offsetof(AudioPortInfo, port_type) == 272 &&
              offsetof(AudioPortInfo, in_place_pair) == 280);
static_assert(sizeof(PluginAudioPorts) == 16 && sizeof(PluginLatency) == 8);

}  // namespace tessel::clap_abi
