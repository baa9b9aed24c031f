// The opener facility: opening an address the opener's scope allows (mailto, tel, http, https) and showing a file
// in its folder, both with the desktop's default handler; and the links a page follows. Registered by the desktop
// shell at start; follow_link is called by its web views' navigation policy.
#pragma once

#include <string>

#include "shell/command_authority.h"
#include "shell/facility_registry.h"
#include "shell/shell_windows.h"

namespace tessel::shell {

void register_opener_facility(FacilityRegistry& registry, const CommandAuthority& authority, ShellWindows& windows);

// A page navigated away from the application's own pages: the address opens in the system browser when the person
// clicked it and the opener's scope allows it; otherwise the navigation is only logged as blocked.
void follow_link(const CommandAuthority& authority, ShellWindows& windows, const std::string& uri, bool user_gesture);

}  // namespace tessel::shell
