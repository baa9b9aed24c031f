// See host_platform.h.
#include "core/host_platform.h"

#include <sys/utsname.h>

namespace tessel {

// Asks the kernel through uname; a failed call gives "unknown" instead.
std::string host_arch() {
    utsname u{};
    if (::uname(&u) != 0) return "unknown";
    return u.machine;
}

}  // namespace tessel
