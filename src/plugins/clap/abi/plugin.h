// Our declaration of the CLAP plug-in object: the table of calls every plug-in instance answers.
// Used by the CLAP instance, its processing node and the registry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugins/clap/abi/entry.h"

namespace tessel::clap_abi {

struct Process;

// Process status: 0 is an error; 1 to 4 (continue, continue if not quiet, tail, sleep) are success.
using ProcessStatus = std::int32_t;
inline constexpr ProcessStatus PROCESS_ERROR = 0;
inline constexpr ProcessStatus PROCESS_CONTINUE = 1;
inline constexpr ProcessStatus PROCESS_SLEEP = 4;
inline constexpr bool process_succeeded(ProcessStatus s) { return s >= PROCESS_CONTINUE && s <= PROCESS_SLEEP; }

struct Plugin {
    const PluginDescriptor* desc;
    void* plugin_data;
    bool (*init)(const Plugin* plugin);
    void (*destroy)(const Plugin* plugin);
    bool (*activate)(const Plugin* plugin, double sample_rate, std::uint32_t min_frames, std::uint32_t max_frames);
    void (*deactivate)(const Plugin* plugin);
    bool (*start_processing)(const Plugin* plugin);
    void (*stop_processing)(const Plugin* plugin);
    void (*reset)(const Plugin* plugin);
    ProcessStatus (*process)(const Plugin* plugin, const Process* process);
    const void* (*get_extension)(const Plugin* plugin, const char* id);
    void (*on_main_thread)(const Plugin* plugin);
};

static_assert(sizeof(Plugin) == 96 && offsetof(Plugin, activate) == 32 && offsetof(Plugin, process) == 72 &&
              offsetof(Plugin, on_main_thread) == 88);

}  // namespace tessel::clap_abi
