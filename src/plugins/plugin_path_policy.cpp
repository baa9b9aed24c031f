// The plug-in path check: absolute, canonical (symbolic links and dot segments resolved), and either found by
// a scan or inside a search folder (compared after resolving the folder too).
#include "plugins/plugin_path_policy.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace tessel {
namespace {

std::optional<std::string> real_path(const std::string& path) {
    if (path.empty()) return std::nullopt;
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return std::nullopt;
    return std::string(buffer);
}

}  // namespace

void PluginPathPolicy::remember_scanned(const std::string& path) {
    std::lock_guard lock(mutex_);
    scanned_.insert(path);
}

Expected<bool, std::string> PluginPathPolicy::check(const std::string& path) const {
    if (path.empty() || path.front() != '/') return Unexpected(std::string("the plug-in path is not absolute"));
    {
        std::lock_guard lock(mutex_);
        if (scanned_.contains(path)) return true;
    }
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return Unexpected(std::string(std::strerror(errno)));
    const std::string canonical(buffer);
    if (canonical != path) return Unexpected("the plug-in path is not canonical (it resolves to " + canonical + ")");
    for (const std::string& folder : folders_()) {
        const auto root = real_path(folder);
        if (!root) continue;
        const std::string prefix = *root == "/" ? "/" : *root + "/";
        if (canonical.size() > prefix.size() && canonical.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return Unexpected(std::string("the plug-in is neither a scanned plug-in nor inside a plug-in folder"));
}

}  // namespace tessel
