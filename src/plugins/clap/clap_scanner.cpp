// The CLAP scan: folders in order, entries in the order the file system lists them, one load and release per
// file through the entry cache. Runs on a blocking worker, never on the audio path.
#include "plugins/clap/clap_scanner.h"

#include <utility>

#include "core/log.h"
#include "core/utf8.h"
#include "plugins/clap/clap_entry_cache.h"
#include "plugins/plugin_folder_walk.h"

namespace tessel {
namespace {

// Turns CLAP files into descriptors of their audio effects. The folder walk and the single-file
// scan both hand clap_scan_file to shared helpers, and the backend adds its path policy to them.
// Text from a plug-in is checked and copied before use, so descriptors do not depend on the loaded
// file.
constexpr std::string_view CLAP_SCANNER_TARGET = "qova_tessel_lib::audio::plugins::clap_backend";

std::optional<std::string> utf8_text(const char* s) {
    if (!s || !is_valid_utf8(s)) return std::nullopt;
    return std::string(s);
}

// The feature list is an array of C strings ended by a null pointer; a null list counts as having
// no features.
bool has_feature(const char* const* features, std::string_view wanted) {
    if (!features) return false;
    for (auto f = features; *f; ++f)
        if (wanted == *f) return true;
    return false;
}

}  // namespace

std::vector<PluginDescriptor> clap_scan_file(const std::string& path) {
    std::vector<PluginDescriptor> out;
    const std::string path_text = utf8_lossy(path);
    auto loaded = acquire_clap_entry(path);
    if (!loaded) {
        log::warn(CLAP_SCANNER_TARGET, "clap: failed to load " + path_text + ": " + loaded.error());
        return out;
    }
    // `loaded` has to outlive the loop, because the factory and the descriptors it returns belong
    // to the loaded file.
    const clap_abi::PluginFactory* factory = loaded.value()->plugin_factory();
    if (!factory) return out;
    const std::uint32_t count = factory->get_plugin_count ? factory->get_plugin_count(factory) : 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const clap_abi::PluginDescriptor* d =
            factory->get_plugin_descriptor ? factory->get_plugin_descriptor(factory, i) : nullptr;
        if (!d) continue;
        const auto id = utf8_text(d->id);
        // An id that is missing or not valid UTF-8 drops the plug-in, as the uid is built from it.
        // A bad name falls back to the id, and a bad vendor or version to empty text.
        if (!id || !has_feature(d->features, clap_abi::FEATURE_AUDIO_EFFECT)) continue;
        PluginDescriptor desc;
        // Id "a.b" in /x/y.clap gives "clap:/x/y.clap:a.b", which keeps several plug-ins in one
        // file apart.
        desc.uid = "clap:" + path_text + ":" + *id;
        desc.format = PluginFormat::Clap;
        desc.path = path_text;
        desc.plugin_id = *id;
        desc.name = utf8_text(d->name).value_or(*id);
        desc.vendor = utf8_text(d->vendor).value_or("");
        desc.version = utf8_text(d->version).value_or("");
        out.push_back(std::move(desc));
    }
    return out;
}

void scan_clap_dir(const std::string& folder, const std::string& extension, std::vector<PluginDescriptor>& out) {
    scan_plugin_folder(folder, extension, clap_scan_file, out);
}

std::vector<PluginDescriptor> ClapFormatBackend::scan_file(const std::string& path) {
    return scan_plugin_file(path, clap_scan_file, policy_.get());
}

std::vector<PluginDescriptor> ClapFormatBackend::scan_all() {
    return scan_plugin_folders(default_search_paths(), file_extension(), clap_scan_file, policy_.get());
}

}  // namespace tessel
