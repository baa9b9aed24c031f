// VST3 modules: the Linux search folders, finding a bundle's binary, the process-wide cache of loaded modules
// (one ModuleEntry per load, one ModuleExit per release), and class-id text. Used by the VST3 scan on a blocking
// worker and by instance creation on the UI main thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "plugins/clap/clap_search_paths.h"

namespace tessel {

// The environment the search folders come from (HOME and the system folders); tests pass their own.
using Vst3Environment = ClapEnvironment;

// The process environment with the system folders /usr/lib/vst3 and /usr/local/lib/vst3.
Vst3Environment process_vst3_environment();

// ~/.vst3, then the system folders: only existing folders, consecutive duplicates once.
std::vector<std::string> vst3_search_paths(const Vst3Environment& env);

// One loaded module, shared by every holder; released (factory, ModuleExit, dlclose) when the last one goes.
class Vst3Module {
public:
    Vst3Module(std::string path, void* library, void* factory) : path_(std::move(path)), library_(library),
                                                                   factory_(factory) {}
    ~Vst3Module();
    Vst3Module(const Vst3Module&) = delete;
    Vst3Module& operator=(const Vst3Module&) = delete;

    // The path as loaded, as text (invalid UTF-8 replaced): the cache key and the path shown to the user.
    const std::string& path() const { return path_; }
    // The module's IPluginFactory interface (the module owns one reference).
    void* factory() const { return factory_; }

private:
    std::string path_;
    void* library_;
    void* factory_;
};

// The cached loader: a module still alive under the same path text is shared, otherwise the binary is loaded,
// ModuleEntry called and the factory taken. The cache lock is held across the whole load.
Expected<std::shared_ptr<Vst3Module>, std::string> load_vst3_module(const std::string& path);

// The binary of a bundle (Contents/x86_64-linux/<stem>.so, else the one .so there) or the file itself.
Expected<std::string, std::string> vst3_library_file(const std::string& path);

using Vst3ClassId = std::array<std::uint8_t, 16>;
// Two uppercase hexadecimal digits per byte, first byte first.
std::string format_vst3_class_id(const std::uint8_t* bytes);
// Exactly 32 characters of hexadecimal pairs; none otherwise.
std::optional<Vst3ClassId> parse_vst3_class_id(std::string_view text);

}  // namespace tessel
