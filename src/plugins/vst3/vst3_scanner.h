// The VST3 PluginFormatBackend: walks the search folders for "vst3" entries (a bundle folder is scanned, never
// walked), loads each module and lists its audio-effect classes. Runs on a blocking worker of the scan command.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugins/plugin_format_backend.h"
#include "plugins/plugin_path_policy.h"
#include "plugins/vst3/vst3_module.h"

namespace tessel {

// The "Fx" classes one bundle or module offers; empty (with one warning) when it does not load.
std::vector<PluginDescriptor> vst3_scan_file(const std::string& path);

// Appends what every matching entry under `folder` offers; entries in the order the file system lists them.
void scan_vst3_dir(const std::string& folder, const std::string& extension, std::vector<PluginDescriptor>& out);

class Vst3FormatBackend final : public PluginFormatBackend {
public:
    Vst3FormatBackend(Vst3Environment env, std::shared_ptr<PluginPathPolicy> policy)
        : env_(std::move(env)), policy_(std::move(policy)) {}
    PluginFormat format() const override { return PluginFormat::Vst3; }
    std::vector<std::string> default_search_paths() const override { return vst3_search_paths(env_); }
    std::string file_extension() const override { return "vst3"; }
    std::vector<PluginDescriptor> scan_file(const std::string& path) override;
    std::vector<PluginDescriptor> scan_all() override;

private:
    Vst3Environment env_;
    std::shared_ptr<PluginPathPolicy> policy_;
};

}  // namespace tessel
