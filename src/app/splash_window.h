// The splash window of the setup hook: its size from the primary monitor, its settings, and the splash thread
// that keeps it up for at least SPLASH_MIN_VISIBLE and then shows the main window.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/main_loop.h"
#include "shell/desktop_shell.h"

namespace tessel {

inline constexpr std::chrono::nanoseconds SPLASH_MIN_VISIBLE = std::chrono::seconds(4) + std::chrono::nanoseconds(200'000'000);

struct SplashSize {
    int width = 0;
    int height = 0;
    bool operator==(const SplashSize&) const = default;
};

// In logical pixels; 768 x 512 without a primary monitor.
SplashSize splash_window_size(const std::optional<shell::MonitorInfo>& monitor);

// The splash window: "splash.html", undecorated, transparent, fixed size, centred, out of the taskbar, with the
// version written into the page after every load.
shell::WindowSpec splash_window_spec(const shell::AppIdentity& identity, SplashSize size);

// Body of the splash thread: waits until SPLASH_MIN_VISIBLE has passed since `created`, then (on the main loop)
// closes "splash", shows "main", gives it the focus and calls `shown`. `sleep` waits (tests pass their own).
using SplashSleep = std::function<void(std::chrono::steady_clock::duration)>;
void splash_thread_main(std::shared_ptr<MainLoop> loop, std::weak_ptr<shell::DesktopShell> shell,
                        std::chrono::steady_clock::time_point created, SplashSleep sleep = {},
                        std::function<void()> shown = {});

}  // namespace tessel
