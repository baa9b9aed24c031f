// Application icons from the freedesktop icon theme: by the session's icon name, by the icon of the .desktop
// entry that runs the executable, then by the executable's name; rendered at 32x32 RGBA.
// Used by the PulseAudio host's application_icon.
#pragma once

#include "io/device/audio_host.h"

#include <optional>
#include <string>
#include <vector>

namespace tessel::pulse {

inline constexpr int ICON_SIZE = 32;

std::optional<IconImage> find_application_icon(const ApplicationImage& image);

// The folders searched for icon themes and .desktop entries, most important first (XDG base directories).
std::vector<std::string> xdg_data_dirs();

// The icon file for a theme icon name, or none. Only plain names are looked up, never paths.
std::optional<std::string> find_icon_file(const std::string& icon_name);

// The Icon= value of the first .desktop entry whose Exec or TryExec runs an executable with this file name.
std::optional<std::string> desktop_entry_icon(const std::string& executable_name);

// Loads an icon file (PNG, SVG, XPM, ...) at ICON_SIZE x ICON_SIZE.
std::optional<IconImage> load_icon_file(const std::string& path);

}  // namespace tessel::pulse
