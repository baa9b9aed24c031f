// Folder walk for plug-in scans. Runs on a blocking worker.
#include "plugins/plugin_folder_walk.h"

#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <set>
#include <utility>

namespace tessel {
namespace {

using Visited = std::set<std::pair<dev_t, ino_t>>;

// Matching comes before the directory test, so a folder named like "Gain.clap" is reported whole
// when the extension is "clap". The starting folder itself is never matched, only its entries.
void walk(const std::filesystem::path& folder, const std::string& extension,
          const std::function<void(const std::string&)>& found, Visited& visited) {
    struct stat st{};
    // stat follows symbolic links, so device and inode name the real folder whichever path led to
    // it.
    if (::stat(folder.c_str(), &st) != 0) return;
    // A link back into a folder being walked would recurse without end: each folder is walked once.
    if (!visited.emplace(st.st_dev, st.st_ino).second) return;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const std::filesystem::path& entry = it->path();
        // The comparison is case-sensitive, and matches skip the visited set: a link with the
        // right extension is reported under its own path even if its target was too.
        if (entry.extension().string() == "." + extension) found(entry.string());
        else if (std::error_code dir_ec; std::filesystem::is_directory(entry, dir_ec)) walk(entry, extension, found, visited);
    }
}

}  // namespace

void walk_plugin_folder(const std::string& folder, const std::string& extension,
                        const std::function<void(const std::string& path)>& found) {
    // The set lives for one call, so a folder reached from two separate walks is walked in both.
    Visited visited;
    walk(folder, extension, found, visited);
}

void scan_plugin_folder(const std::string& folder, const std::string& extension, const ScanPluginFile& scan_file,
                        std::vector<PluginDescriptor>& out) {
    walk_plugin_folder(folder, extension, [&](const std::string& path) {
        auto found = scan_file(path);
        // Appending leaves what earlier folders put in the list untouched.
        out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    });
}

std::vector<PluginDescriptor> scan_plugin_file(const std::string& path, const ScanPluginFile& scan_file,
                                               PluginPathPolicy* policy) {
    auto found = scan_file(path);
    // The path is remembered exactly as passed in, since the policy's check looks up that same
    // string.
    if (policy && !found.empty()) policy->remember_scanned(path);
    return found;
}

std::vector<PluginDescriptor> scan_plugin_folders(const std::vector<std::string>& folders,
                                                  const std::string& extension, const ScanPluginFile& scan_file,
                                                  PluginPathPolicy* policy) {
    std::vector<PluginDescriptor> out;
    // Repeated or nested search folders yield repeated descriptors, as nothing here removes
    // duplicates.
    for (const std::string& folder : folders) scan_plugin_folder(folder, extension, scan_file, out);
    if (policy)
        for (const auto& d : out) policy->remember_scanned(d.path);
    return out;
}

}  // namespace tessel
