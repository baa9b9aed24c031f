// See setup_app.h.
#include "app/setup_app.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/splash_window.h"
#include "core/crash_log.h"
#include "core/log.h"
#include "core/panic.h"

namespace tessel {

// Gives the panic hook its handle and crash log path before opening the splash window, then leaves
// the timed wait to a detached thread, so the main loop is not held up. A window that cannot be
// created ends the setup with its error text, and no thread starts.
std::optional<std::string> setup_app(std::shared_ptr<shell::DesktopShell> shell, std::shared_ptr<MainLoop> loop,
                                     const shell::ShellConfig& config, AppHandle app,
                                     std::function<void()> main_shown) {
    log::info("qova_tessel_lib", "app started");
    set_panic_app_handle(app);
    if (auto folder = default_log_folder()) {
        // A folder that cannot be created does not stop the start: the path is registered all the
        // same.
        std::error_code ignored;
        std::filesystem::create_directories(*folder, ignored);
        auto path = (std::filesystem::path(*folder) / CRASH_LOG_FILE).string();
        log::info("qova_tessel_lib", "crash log", {log::display("path", path)});  // display form, unquoted
        set_crash_log_path(path);
    }
    // The account manager and the text-to-speech run time join here once this build has them.

    auto spec = splash_window_spec(config.identity, splash_window_size(shell->primary_monitor()));
    std::string error;
    if (!shell->create_window(spec, error)) return error;
    // Taken once the window exists, so the splash's minimum time does not include creating it.
    const auto created = std::chrono::steady_clock::now();
    try {
        // The detached thread gets a weak reference, so its wait does not keep the shell alive.
        std::weak_ptr<shell::DesktopShell> weak = shell;
        std::thread([loop, weak, created, main_shown = std::move(main_shown)] {
            splash_thread_main(loop, weak, created, {}, main_shown);
        }).detach();
    } catch (const std::system_error& e) {
        panic(std::string("failed to spawn thread: ") + e.what());
    }
    return std::nullopt;
}

}  // namespace tessel
