// The recursive walk of a plug-in search folder shared by the format scanners: entries with the format's file
// extension are plug-ins (a bundle folder is not descended into), other folders are walked, each folder once.
#pragma once

#include <functional>
#include <string>

namespace tessel {

// Calls `found` with the path of every matching entry, in the order the file system lists them; an unreadable
// folder or entry is skipped silently.
void walk_plugin_folder(const std::string& folder, const std::string& extension,
                        const std::function<void(const std::string& path)>& found);

}  // namespace tessel
