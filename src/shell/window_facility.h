// The window facility: the calling window's own title-bar actions (minimize, maximize, close, drag) and facts
// (title, visibility, maximized, inner size, outer position). Registered by the desktop shell at start.
#pragma once

#include "shell/facility_registry.h"
#include "shell/shell_windows.h"

namespace tessel::shell {

void register_window_facility(FacilityRegistry& registry, ShellWindows& windows);

}  // namespace tessel::shell
