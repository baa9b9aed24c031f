// The recursive walk of a plug-in search folder shared by the format scanners: entries with the format's file
// extension are plug-ins (a bundle folder is not descended into), other folders are walked, each folder once.
// Also the scans over it that both formats run with their own scan of one file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "plugins/plugin_path_policy.h"
#include "plugins/plugin_records.h"

namespace tessel {

// Calls `found` with the path of every matching entry, in the order the file system lists them; an unreadable
// folder or entry is skipped silently.
void walk_plugin_folder(const std::string& folder, const std::string& extension,
                        const std::function<void(const std::string& path)>& found);

// A format's scan of one plug-in file or bundle: its descriptors, empty when it holds none or fails to load.
using ScanPluginFile = std::function<std::vector<PluginDescriptor>(const std::string& path)>;

// Appends what `scan_file` finds in every matching entry below `folder`, in walk order.
void scan_plugin_folder(const std::string& folder, const std::string& extension, const ScanPluginFile& scan_file,
                        std::vector<PluginDescriptor>& out);

// scan_file(path); `policy`, when there is one, remembers the path if it holds a plug-in.
std::vector<PluginDescriptor> scan_plugin_file(const std::string& path, const ScanPluginFile& scan_file,
                                               PluginPathPolicy* policy);

// scan_plugin_folder over `folders` in turn; then `policy`, when there is one, remembers every found path.
std::vector<PluginDescriptor> scan_plugin_folders(const std::vector<std::string>& folders,
                                                  const std::string& extension, const ScanPluginFile& scan_file,
                                                  PluginPathPolicy* policy);

}  // namespace tessel
