// See process_facility.h.
#include "shell/process_facility.h"

#include <unistd.h>

#include <cstdlib>

#include "update/install_layout.h"

namespace tessel::shell {

// Lets a page end or restart the application. The system calls sit behind three replaceable
// functions, and each registered command keeps its own copy of them. Both commands save the
// windows first, because a successful exit or exec does not come back and leaves no later chance.
ProcessControl ProcessControl::system() {
    ProcessControl control;
    control.exit = [](int code) { std::exit(code); };
    control.own_program = []() -> std::optional<std::string> {
        char exe[4096] = {};
        // readlink writes no terminator, so its result is used as the length of the path.
        auto n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) return std::nullopt;
        // An installed copy restarts through "current", which an update has switched to the new version.
        return update::program_to_restart(std::string(exe, std::size_t(n))).string();
    };
    control.exec = [](const std::string& program) {
        std::string path = program;
        // execv wants writable argument strings, hence the copy. The new program receives its path
        // and no further arguments.
        char* argv[] = {path.data(), nullptr};
        ::execv(path.c_str(), argv);
    };
    return control;
}

void register_process_facility(FacilityRegistry& registry, ShellWindows& windows, ProcessControl control) {
    registry.add_simple("process", "exit", [&windows, control](const nlohmann::json& args, const CallSource&) {
        // A code that is not a number throws here, before anything is saved, and the caller gets
        // an "invalid args" failure. A missing one means 0.
        int code = args.value("code", 0);
        windows.save_before_exit();
        control.exit(code);
        return facility_null();
    });
    registry.add_simple("process", "restart", [&windows, control](const nlohmann::json&, const CallSource&) {
        windows.save_before_exit();
        auto program = control.own_program();
        if (!program) return facility_error("cannot find the program to restart");
        // Replaces the process when it succeeds, so the failure below is reached only if it
        // returns.
        control.exec(*program);
        return facility_error("restart failed");
    });
}

}  // namespace tessel::shell
