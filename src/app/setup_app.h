// The setup hook: run once by the shell on the main thread when the loop is ready and the configured windows exist.
// Logs the start, publishes the application handle and the crash log for the panic hook, opens the splash
// window and starts the splash thread, which calls `main_shown` once the main window is up. Its error text, if any,
// is fatal.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/app_handle.h"
#include "core/main_loop.h"
#include "shell/desktop_shell.h"

namespace tessel {

std::optional<std::string> setup_app(std::shared_ptr<shell::DesktopShell> shell, std::shared_ptr<MainLoop> loop,
                                     const shell::ShellConfig& config, AppHandle app,
                                     std::function<void()> main_shown = {});

}  // namespace tessel
