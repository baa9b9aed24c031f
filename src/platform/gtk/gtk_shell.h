// The GTK 3 and WebKitGTK 4.1 backend of the desktop shell. Made once by start-up; owns the GtkApplication
// ("app.qova.tessel", so a second launch brings the running window forward), the web context serving the
// "tessel" scheme, every window, and the window-system facilities it registers.
#pragma once

#include <memory>
#include <string>

#include "core/main_loop.h"
#include "shell/desktop_shell.h"
#include "shell/facility_registry.h"
#include "shell/store_facility.h"
#include "shell/window_state.h"

namespace tessel {

struct GtkShellOptions {
    const shell::ShellConfig* config = nullptr;
    shell::FacilityRegistry* facilities = nullptr;
    shell::StoreFacility* store = nullptr;  // saved when the application ends
    std::string data_folder;                // web storage and the window-state file live here
    std::shared_ptr<MainLoop> main_loop;    // the loop over GLib's default context
};

std::shared_ptr<shell::DesktopShell> make_gtk_shell(GtkShellOptions options);

}  // namespace tessel

namespace tessel::gtk {

// The scheme the application's pages are served on: "tessel://localhost/index.html".
inline constexpr const char* APP_SCHEME = "tessel";
inline constexpr const char* APP_ORIGIN = "tessel://localhost";

// Whether `uri` is one of the application's own pages.
bool is_app_uri(const std::string& uri);

// Opens the display (GTK); false with a message naming DISPLAY and WAYLAND_DISPLAY when there is none.
bool open_display(int& argc, char**& argv, std::string& error);

// Asks an instance already running under `identifier` (on the session bus) to bring its window forward; false
// when there is no bus or no such instance.
bool activate_running_instance(const std::string& identifier);

}  // namespace tessel::gtk
