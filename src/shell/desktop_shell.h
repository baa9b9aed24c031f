// The desktop shell as start-up and the setup hook drive it: windows with web views showing the application's
// pages, the event loop, and event delivery to the pages. Declared here in the program's terms; the GTK and
// WebKitGTK backend (src/platform/gtk) implements it. Every method but post/deliver runs on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/event_fanout.h"
#include "core/main_loop.h"
#include "shell/shell_config.h"

namespace tessel::shell {

class InvokeRouter;

// A window to build: its settings plus what only run-time windows (the splash) set.
struct WindowSpec {
    WindowSettings settings;
    bool center = false;
    bool skip_taskbar = false;
    bool splash = false;  // the splash's window type hint; never saved by the window-state facility
    // Run in the page after every completed load (empty: none).
    std::string on_load_script;
};

// The primary monitor in physical pixels and its scale factor.
struct MonitorInfo {
    int width = 0;
    int height = 0;
    double scale = 1.0;
};

class DesktopShell : public commands::EventSink {
public:
    ~DesktopShell() override = default;

    // Where invoke calls of the pages go; set before run().
    virtual void set_router(InvokeRouter* router) = 0;

    // Runs the event loop on the calling thread. `ready` runs once, on the loop, after the configured windows were
    // created (hidden as configured); its error text, when it returns one, is fatal. Returns the exit code.
    virtual int run(std::function<std::optional<std::string>()> ready) = 0;
    virtual void quit() = 0;

    virtual bool create_window(const WindowSpec& spec, std::string& error) = 0;
    // Missing windows are ignored.
    virtual void close_window(const std::string& label) = 0;
    virtual void show_window(const std::string& label) = 0;
    virtual void focus_window(const std::string& label) = 0;
    virtual bool window_exists(const std::string& label) const = 0;
    virtual bool window_visible(const std::string& label) const = 0;

    virtual std::optional<MonitorInfo> primary_monitor() const = 0;
};

}  // namespace tessel::shell
