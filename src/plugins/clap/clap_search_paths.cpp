// CLAP search folders on Linux. Called by the CLAP scanner and the path policy of CLAP instances.
#include "plugins/clap/clap_search_paths.h"

#include <cstdlib>

namespace tessel {

// Builds the ordered list of CLAP folders from an environment lookup and a fixed set of system
// folders, both carried in one struct so that the list depends on nothing else.
ClapEnvironment process_clap_environment() {
    ClapEnvironment env;
    env.getenv = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    };
    env.system_folders = {"/usr/lib/clap", "/usr/local/lib/clap"};
    return env;
}

std::vector<std::string> clap_search_paths(const ClapEnvironment& env) {
    std::vector<std::string> out;
    if (const auto list = env.getenv("CLAP_PATH")) {
        std::size_t from = 0;
        // The part after the last colon is added before the loop ends: "/a::/b" gives "/a", "" and
        // "/b", and a variable set to empty text gives one empty entry.
        for (;;) {
            const std::size_t colon = list->find(':', from);
            out.push_back(list->substr(from, colon == std::string::npos ? std::string::npos : colon - from));
            if (colon == std::string::npos) break;
            from = colon + 1;
        }
    }
    if (const auto home = env.getenv("HOME"); home && !home->empty()) out.push_back(*home + "/.clap");
    for (const auto& folder : env.system_folders) out.push_back(folder);
    return out;
}

}  // namespace tessel
