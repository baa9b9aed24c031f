// The open-descriptor limit and the headroom under it (see descriptor_limit.h).
#include "core/descriptor_limit.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>

namespace tessel {

std::optional<DescriptorLimit> raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = raised.rlim_max;
        // `limit` changes only once the kernel accepts the raise, so a refusal still reports the
        // old pair.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return DescriptorLimit{static_cast<std::uint64_t>(limit.rlim_cur), static_cast<std::uint64_t>(limit.rlim_max)};
}

std::optional<std::uint64_t> free_descriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) {
        // Listing the folder itself takes a descriptor, so running out here, in the process or
        // system-wide, is an answer of zero rather than an unknown count.
        if (errno == EMFILE || errno == ENFILE) return 0;
        return std::nullopt;
    }
    std::uint64_t open = 0;
    // Skips "." and "..", which are no descriptors.
    while (const dirent* entry = ::readdir(folder))
        if (entry->d_name[0] != '.') ++open;
    ::closedir(folder);
    // The folder's own descriptor was counted and is closed again.
    open = open > 0 ? open - 1 : 0;
    const auto soft = static_cast<std::uint64_t>(limit.rlim_cur);
    // Guards the unsigned subtraction: with a soft limit of 1024, 41 entries mean 40 open and 984
    // free, while 1030 open gives 0 instead of wrapping.
    return soft > open ? soft - open : 0;
}

}  // namespace tessel
