// The desktop application's start-up: the panic hook, logging, the display, one instance per user, the audio
// thread and the command core, the compiled configuration (built on an 8 MiB thread), the shell with its
// facilities and the setup hook; then the event loop on the calling thread until the application ends.
#pragma once

#include <functional>
#include <optional>

#include "rtc/signaling/signaling_socket.h"
#include "update/updater.h"

namespace tessel {

// The services a test build of the program is pointed at in place of the compiled ones (each left empty: the
// compiled one). The shipped program passes none, and nothing at run time can set them.
struct TestServices {
    std::function<update::UpdaterConfig()> updater_config;  // the update feed, its key and trusted roots
    std::optional<rtc::SignalingConfig> signaling;           // the rooms' signalling service and its trusted roots
};

// The process's exit code. `argc`/`argv` go to GTK.
int run(int argc, char** argv, TestServices services = {});

// What a start does before the application: "--install-from TREE" (the per-user installer's step: the program's
// own install TREE copied into the user's install layout, whose version folder it prints), and for an installed
// copy whose "current" is a new version on trial, the watch of that version's starts (update/install_trial.h).
// Nothing when the start goes on to run the application; else the process's exit code.
std::optional<int> start_modes(int argc, char** argv);

// The core without a window, until SIGINT, SIGTERM or SIGHUP (tools and tests; --headless).
int run_headless();

}  // namespace tessel
