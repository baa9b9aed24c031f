// Folder walk for plug-in scans. Runs on a blocking worker.
#include "plugins/plugin_folder_walk.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <utility>

namespace tessel {
namespace {

using Visited = std::set<std::pair<dev_t, ino_t>>;

void walk(const std::filesystem::path& folder, const std::string& extension,
          const std::function<void(const std::string&)>& found, Visited& visited) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return;
    // A link back into a folder being walked would recurse without end: each folder is walked once.
    if (!visited.emplace(st.st_dev, st.st_ino).second) return;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const std::filesystem::path& entry = it->path();
        if (entry.extension().string() == "." + extension) found(entry.string());
        else if (std::error_code dir_ec; std::filesystem::is_directory(entry, dir_ec)) walk(entry, extension, found, visited);
    }
}

}  // namespace

void walk_plugin_folder(const std::string& folder, const std::string& extension,
                        const std::function<void(const std::string& path)>& found) {
    Visited visited;
    walk(folder, extension, found, visited);
}

}  // namespace tessel
