// The folders CLAP plug-ins are searched in: the entries of CLAP_PATH (split on ':'), then ~/.clap, then the
// system folders /usr/lib/clap and /usr/local/lib/clap. The environment is passed in, so tests can name their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessel {

struct ClapEnvironment {
    // Reads an environment variable; none when it is unset.
    std::function<std::optional<std::string>(const char* name)> getenv;
    std::vector<std::string> system_folders;
};

// The process environment and the standard system folders.
ClapEnvironment process_clap_environment();

// In order, duplicates and empty CLAP_PATH parts kept (they simply fail to open).
std::vector<std::string> clap_search_paths(const ClapEnvironment& env);

}  // namespace tessel
