// Which plug-in files may be loaded: a plug-in path comes from a graph document and loading it runs native
// code, so only a canonical absolute path that a scan returned, or that lies inside a plug-in search folder,
// is accepted. Shared by a format's scanner (which reports what it found) and its instance backend (which asks).
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/expected.h"

namespace tessel {

class PluginPathPolicy {
public:
    // `folders` gives the format's search folders at the moment of each check.
    explicit PluginPathPolicy(std::function<std::vector<std::string>()> folders) : folders_(std::move(folders)) {}

    void remember_scanned(const std::string& path);

    // Nothing when the path may be loaded; otherwise the reason, for the caller's "load {}: {}".
    Expected<bool, std::string> check(const std::string& path) const;

private:
    std::function<std::vector<std::string>()> folders_;
    mutable std::mutex mutex_;
    std::set<std::string> scanned_;
};

}  // namespace tessel
