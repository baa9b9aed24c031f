// See splash_window.h.
#include "app/splash_window.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "core/log.h"

namespace tessel {

// Sizes the splash at 3:2 to fit the primary monitor, fills in its window settings and times the
// change to the main window. The size goes into the spec from which the window is created. The
// thread body then waits off the main loop and posts the window calls to it as one job, which
// finds the windows by the labels "splash" and "main".
SplashSize splash_window_size(const std::optional<shell::MonitorInfo>& monitor) {
    if (!monitor || monitor->scale <= 0) return {768, 512};
    const double W = monitor->width / monitor->scale;
    const double H = monitor->height / monitor->scale;
    const double mW = std::clamp(std::round(0.04 * W), 24.0, 72.0);
    const double mH = std::clamp(std::round(0.04 * H), 24.0, 72.0);
    const double aW = std::max(W - mW, 360.0);
    const double aH = std::max(H - mH, 240.0);
    // 1920 logical pixels give 1113.6, capped at 1104, so the splash is 1104 x 736 where the
    // height allows. aW decides only on narrow monitors: at 500 it is 476, below the 520 floor.
    double width = std::min({std::clamp(0.58 * W, 768.0, 1104.0), std::max(W - 72.0, 520.0), aW});
    double height = 2.0 * width / 3.0;
    // Too tall for the monitor, so the height rules and the width follows. At 800 x 500 a width of
    // 728 needs a height of 485.3, but 476 is available: the result is 714 x 476.
    if (aH < height) {
        width = 1.5 * aH;
        height = aH;
    }
    return {int(std::round(width)), int(std::round(height))};
}

shell::WindowSpec splash_window_spec(const shell::AppIdentity& identity, SplashSize size) {
    shell::WindowSpec spec;
    auto& s = spec.settings;
    s.label = "splash";
    s.page = "splash.html";
    s.title = identity.product_name;
    s.width = size.width;
    s.height = size.height;
    s.resizable = false;
    s.minimizable = false;
    s.maximizable = false;
    s.closable = false;
    s.transparent = true;
    s.decorations = false;
    s.shadow = true;
    s.visible = true;
    s.focus = true;
    spec.skip_taskbar = true;
    spec.center = true;
    spec.splash = true;
    spec.on_load_script = "document.getElementById('version').textContent = '" + identity.version + "';";
    return spec;
}

void splash_thread_main(std::shared_ptr<MainLoop> loop, std::weak_ptr<shell::DesktopShell> weak_shell,
                        std::chrono::steady_clock::time_point created, SplashSleep sleep,
                        std::function<void()> shown) {
    auto elapsed = std::chrono::steady_clock::now() - created;
    if (elapsed < SPLASH_MIN_VISIBLE) {
        auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(SPLASH_MIN_VISIBLE) - elapsed;
        if (sleep) sleep(left);
        else std::this_thread::sleep_for(left);
    }
    // Only the main thread holds the shell, so it is never destroyed here.
    loop->run_on_loop([weak_shell, created, shown = std::move(shown)] {
        auto shell = weak_shell.lock();
        if (!shell) return;
        if (shell->window_exists("splash")) shell->close_window("splash");
        // Without a main window the splash has still been closed, but nothing is logged and
        // `shown` is not called.
        if (shell->window_exists("main")) {
            shell->show_window("main");
            shell->focus_window("main");
            auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - created);
            log::info("qova_tessel_lib", "main window shown", {log::field("after_ms", std::int64_t(after.count()))});
            if (shown) shown();
        }
    });
}

}  // namespace tessel
