// Keeps the full logical name of each thread and gives the OS a 15-byte prefix (the Linux limit).
// Used by spawn_named and by the logging and crash paths.
#include "core/thread_name.h"

#include <pthread.h>

namespace tessel {
namespace {
thread_local std::string g_name;
}

std::string os_thread_name(std::string_view name) {
    std::size_t n = std::min<std::size_t>(name.size(), 15);
    // Do not cut inside a UTF-8 sequence: back up to a lead byte.
    if (n < name.size()) {
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    }
    return std::string(name.substr(0, n));
}

void set_thread_name(std::string_view name) {
    g_name = name;
    pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

const std::string& current_thread_name() { return g_name; }

}  // namespace tessel
