// Our declarations of the plug-in extension "clap.state", its byte streams, and the host's "clap.state".
// Used by the CLAP instance to save and restore a plug-in's state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugins/clap/abi/host.h"
#include "plugins/clap/abi/plugin.h"

namespace tessel::clap_abi {

inline constexpr const char* EXT_STATE = "clap.state";

struct InputStream {
    void* ctx;
    std::int64_t (*read)(const InputStream* stream, void* buffer, std::uint64_t size);
};

struct OutputStream {
    void* ctx;
    std::int64_t (*write)(const OutputStream* stream, const void* buffer, std::uint64_t size);
};

struct PluginState {
    bool (*save)(const Plugin* plugin, const OutputStream* stream);
    bool (*load)(const Plugin* plugin, const InputStream* stream);
};

struct HostState {
    void (*mark_dirty)(const Host* host);
};

static_assert(sizeof(InputStream) == 16 && sizeof(OutputStream) == 16 && sizeof(PluginState) == 16 &&
              sizeof(HostState) == 8);

}  // namespace tessel::clap_abi
