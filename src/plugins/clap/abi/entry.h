// Our declarations of the CLAP entry point, plug-in factory and plug-in descriptor (the published C ABI).
// Used by the CLAP scanner and entry cache; the layouts are checked below so a slip cannot go unnoticed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessel::clap_abi {

struct Host;
struct Plugin;

struct Version {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t revision;
};

// The version this host speaks; a plug-in is compatible when its major version is at least 1.
inline constexpr Version HOST_VERSION{1, 2, 0};
inline constexpr bool version_is_compatible(Version v) { return v.major >= 1; }

struct PluginDescriptor {
    Version clap_version;
    const char* id;
    const char* name;
    const char* vendor;
    const char* url;
    const char* manual_url;
    const char* support_url;
    const char* version;
    const char* description;
    const char* const* features;  // null-terminated list
};

// The symbol "clap_entry" every CLAP file exports.
struct PluginEntry {
    Version clap_version;
    bool (*init)(const char* plugin_path);
    void (*deinit)();
    const void* (*get_factory)(const char* factory_id);
};

inline constexpr const char* ENTRY_SYMBOL = "clap_entry";
inline constexpr const char* PLUGIN_FACTORY_ID = "clap.plugin-factory";
inline constexpr const char* FEATURE_AUDIO_EFFECT = "audio-effect";

struct PluginFactory {
    std::uint32_t (*get_plugin_count)(const PluginFactory* factory);
    const PluginDescriptor* (*get_plugin_descriptor)(const PluginFactory* factory, std::uint32_t index);
    const Plugin* (*create_plugin)(const PluginFactory* factory, const Host* host, const char* plugin_id);
};

static_assert(sizeof(Version) == 12);
static_assert(sizeof(PluginDescriptor) == 88 && offsetof(PluginDescriptor, id) == 16 &&
              offsetof(PluginDescriptor, features) == 80);
static_assert(sizeof(PluginEntry) == 40 && offsetof(PluginEntry, init) == 16 && offsetof(PluginEntry, get_factory) == 32);
static_assert(sizeof(PluginFactory) == 24);

}  // namespace tessel::clap_abi
