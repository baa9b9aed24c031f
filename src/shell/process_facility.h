// The process facility: ending the application with an exit code, and restarting it (after an update), each after
// the window state and the stores are saved. Registered by the desktop shell at start.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "shell/facility_registry.h"
#include "shell/shell_windows.h"

namespace tessel::shell {

// How the process ends or replaces itself: the system's calls, or a logic test's own.
struct ProcessControl {
    std::function<void(int code)> exit;                       // does not return
    std::function<std::optional<std::string>()> own_program;  // the program a restart runs
    std::function<void(const std::string& program)> exec;     // returns only when it failed

    // exit(3), /proc/self/exe (or the installed copy's "current" program) and execv(3) with no arguments.
    static ProcessControl system();
};

void register_process_facility(FacilityRegistry& registry, ShellWindows& windows,
                               ProcessControl control = ProcessControl::system());

}  // namespace tessel::shell
