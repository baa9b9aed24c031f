// Keeps the full logical name of each thread and gives the OS a 15-byte prefix (the Linux limit).
// Used by spawn_named and by the logging and crash paths.
#include "core/thread_name.h"

#include "core/signal_crash_record.h"
#include "core/utf8.h"

#include <pthread.h>

namespace tessel {
namespace {
thread_local std::string g_name;
// The same name for the crash path: a plain array needs no construction on first use, so a signal handler may read it.
thread_local char g_signal_safe_name[64];
}

std::string os_thread_name(std::string_view name) {
    // Not cut inside a UTF-8 sequence: a character that does not fit is left out whole.
    const std::size_t n = name.size() > 15 ? utf8_sequence_start(name, 15) : name.size();
    return std::string(name.substr(0, n));
}

void set_thread_name(std::string_view name) {
    g_name = name;
    const std::size_t limit = sizeof g_signal_safe_name - 1;
    const std::size_t n = name.size() > limit ? utf8_sequence_start(name, limit) : name.size();
    name.copy(g_signal_safe_name, n);
    g_signal_safe_name[n] = '\0';
    pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

const std::string& current_thread_name() { return g_name; }

const char* current_thread_name_signal_safe() { return g_signal_safe_name; }

}  // namespace tessel
