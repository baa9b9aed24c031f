// The desktop application's start-up: the panic hook, logging, the display, one instance per user, the audio
// thread and the command core, the compiled configuration (built on an 8 MiB thread), the shell with its
// facilities and the setup hook; then the event loop on the calling thread until the application ends.
#pragma once

#include <functional>

#include "update/updater.h"

namespace tessel {

// The process's exit code. `argc`/`argv` go to GTK. `updater_config` replaces the compiled update settings (a
// test build of the program points its updater at a test feed this way); empty: the compiled ones.
int run(int argc, char** argv, std::function<update::UpdaterConfig()> updater_config = {});

// The core without a window, until SIGINT or SIGTERM (tools and tests; --headless).
int run_headless();

}  // namespace tessel
