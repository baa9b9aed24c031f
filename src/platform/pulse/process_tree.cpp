// Reads /proc for executables and parent processes.
// Called by the PulseAudio host when it lists sessions and picks the sink inputs of a process tree.
#include "platform/pulse/process_tree.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tessel::pulse {

std::optional<std::string> process_exe_path(std::uint32_t process_id) {
    if (process_id == 0) return std::nullopt;
    const std::string link = "/proc/" + std::to_string(process_id) + "/exe";
    char buffer[4096];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
    if (n <= 0) return std::nullopt;
    std::string path(buffer, static_cast<std::size_t>(n));
    // A replaced or deleted executable still names its old path.
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

std::optional<std::uint32_t> parent_process(std::uint32_t process_id) {
    std::ifstream in("/proc/" + std::to_string(process_id) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so read after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    std::uint32_t parent = 0;
    if (!(rest >> state >> parent)) return std::nullopt;
    return parent;
}

bool is_same_or_descendant(std::uint32_t process_id, std::uint32_t ancestor) {
    for (int depth = 0; depth < 256 && process_id != 0; ++depth) {
        if (process_id == ancestor) return true;
        const auto parent = parent_process(process_id);
        if (!parent || *parent == process_id) return false;
        process_id = *parent;
    }
    return false;
}

}  // namespace tessel::pulse
