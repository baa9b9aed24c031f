// Application icons from the freedesktop icon theme: by the session's icon name, by the icon of the .desktop
// entry that runs the executable, then by the executable's name; rendered at 32x32 RGBA.
// Used by the PulseAudio host's application_icon.
#pragma once

#include "io/device/audio_host.h"

#include <optional>
#include <string>

namespace tessel::pulse {

inline constexpr int ICON_SIZE = 32;

// GTK's icon theme (the default theme, hicolor, then the unthemed icon folders) finds the files, and GIO's list of
// installed applications the .desktop entries. Only plain icon names are looked up as theme names, never paths.
std::optional<IconImage> find_application_icon(const ApplicationImage& image);

// The icon of the first .desktop entry whose Exec program or TryExec has this file name: a theme icon name, or
// the absolute path of an icon file. None when no entry runs it or its icon is neither.
std::optional<std::string> desktop_entry_icon(const std::string& executable_name);

}  // namespace tessel::pulse
