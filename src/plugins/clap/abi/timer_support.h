// Our declarations of "clap.timer-support" and "clap.posix-fd-support" on both sides: the timers and file
// descriptors the host runs on its main loop for a plug-in. Used by the CLAP host callbacks.
#pragma once

#include <cstdint>

#include "plugins/clap/abi/host.h"
#include "plugins/clap/abi/plugin.h"

namespace tessel::clap_abi {

inline constexpr const char* EXT_TIMER_SUPPORT = "clap.timer-support";
inline constexpr const char* EXT_POSIX_FD_SUPPORT = "clap.posix-fd-support";

inline constexpr std::uint32_t POSIX_FD_READ = 1u << 0;
inline constexpr std::uint32_t POSIX_FD_WRITE = 1u << 1;
inline constexpr std::uint32_t POSIX_FD_ERROR = 1u << 2;

struct PluginTimerSupport {
    void (*on_timer)(const Plugin* plugin, std::uint32_t timer_id);
};

struct HostTimerSupport {
    bool (*register_timer)(const Host* host, std::uint32_t period_ms, std::uint32_t* timer_id);
    bool (*unregister_timer)(const Host* host, std::uint32_t timer_id);
};

struct PluginPosixFdSupport {
    void (*on_fd)(const Plugin* plugin, int fd, std::uint32_t flags);
};

struct HostPosixFdSupport {
    bool (*register_fd)(const Host* host, int fd, std::uint32_t flags);
    bool (*modify_fd)(const Host* host, int fd, std::uint32_t flags);
    bool (*unregister_fd)(const Host* host, int fd);
};

static_assert(sizeof(PluginTimerSupport) == 8 && sizeof(HostTimerSupport) == 16);
static_assert(sizeof(PluginPosixFdSupport) == 8 && sizeof(HostPosixFdSupport) == 24);

}  // namespace tessel::clap_abi
