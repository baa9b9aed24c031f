// The per-format discovery of plug-ins: where to look, what a plug-in file is and what it offers.
// One implementation per format; the plug-in registry scans every format in turn.
#pragma once

#include <string>
#include <vector>

#include "graph/plugin_format.h"
#include "plugins/plugin_records.h"

namespace tessel {

class PluginFormatBackend {
public:
    virtual ~PluginFormatBackend() = default;
    virtual PluginFormat format() const = 0;
    // The folders scan_all walks, in order (duplicates kept).
    virtual std::vector<std::string> default_search_paths() const = 0;
    // The file extension without its dot.
    virtual std::string file_extension() const = 0;
    // The effect plug-ins one file offers; failures are logged and give fewer entries.
    virtual std::vector<PluginDescriptor> scan_file(const std::string& path) = 0;
    virtual std::vector<PluginDescriptor> scan_all() = 0;
};

}  // namespace tessel
