// CLAP discovery: the search folders, the recursive walk for ".clap" entries and the scan of one file into
// descriptors of its "audio-effect" plug-ins. The CLAP PluginFormatBackend; called by the plug-in registry's scan.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugins/clap/clap_search_paths.h"
#include "plugins/plugin_format_backend.h"
#include "plugins/plugin_path_policy.h"

namespace tessel {

// The descriptors of the effect plug-ins in one file, in factory order; empty on any failure (a load failure
// logs one warning "clap: failed to load {path}: {reason}").
std::vector<PluginDescriptor> clap_scan_file(const std::string& path);

// Appends the descriptors of every entry named "*.<extension>" below `folder` (recursively; a matching entry is
// never descended into). An unreadable folder adds nothing and logs nothing.
void scan_clap_dir(const std::string& folder, const std::string& extension, std::vector<PluginDescriptor>& out);

class ClapFormatBackend final : public PluginFormatBackend {
public:
    ClapFormatBackend(ClapEnvironment env, std::shared_ptr<PluginPathPolicy> policy)
        : env_(std::move(env)), policy_(std::move(policy)) {}

    PluginFormat format() const override { return PluginFormat::Clap; }
    std::vector<std::string> default_search_paths() const override { return clap_search_paths(env_); }
    std::string file_extension() const override { return "clap"; }
    std::vector<PluginDescriptor> scan_file(const std::string& path) override;
    std::vector<PluginDescriptor> scan_all() override;

private:
    ClapEnvironment env_;
    std::shared_ptr<PluginPathPolicy> policy_;
};

}  // namespace tessel
