// Keeps the full logical name of each thread and gives the OS a 15-byte prefix (the Linux limit).
// Used by spawn_named and by the logging and crash paths.
#include "core/thread_name.h"

#include "core/signal_crash_record.h"

#include <pthread.h>

namespace tessel {
namespace {
thread_local std::string g_name;
// The same name for the crash path: a plain array needs no construction on first use, so a signal handler may read it.
thread_local char g_signal_safe_name[64];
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
    std::size_t n = std::min(name.size(), sizeof g_signal_safe_name - 1);
    while (n < name.size() && n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    name.copy(g_signal_safe_name, n);
    g_signal_safe_name[n] = '\0';
    pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

const std::string& current_thread_name() { return g_name; }

const char* current_thread_name_signal_safe() { return g_signal_safe_name; }

}  // namespace tessel
