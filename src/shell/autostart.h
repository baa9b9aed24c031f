// Launch at login as XDG autostart: a "qova-tessel.desktop" file in $XDG_CONFIG_HOME/autostart whose Exec line
// starts the program with no extra arguments. The autostart facility's three commands over it.
#pragma once

#include <string>

#include "core/expected.h"
#include "shell/facility_registry.h"

namespace tessel::shell {

class Autostart {
public:
    // `autostart_folder`: $XDG_CONFIG_HOME/autostart; `executable`: the program's absolute path.
    Autostart(std::string autostart_folder, std::string executable, std::string app_name);

    // Fail with the error text the page reads when the file cannot be written or removed.
    Expected<void, std::string> enable();
    Expected<void, std::string> disable();
    bool is_enabled() const;
    std::string file_path() const;
    // The desktop entry written by enable().
    std::string desktop_entry() const;

    void register_commands(FacilityRegistry& registry);

private:
    std::string folder_;
    std::string executable_;
    std::string app_name_;
};

// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart.
std::string default_autostart_folder();
// Quotes an argument for a desktop entry's Exec key.
std::string desktop_exec_quote(const std::string& argument);

}  // namespace tessel::shell
