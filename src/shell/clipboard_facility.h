// The clipboard facility: the page's text written to the desktop's clipboard through the window system. The web
// view's own clipboard refuses a write that does not follow a click at once (the debug bundle is gathered first),
// so the page writes through this command instead. Registered by the desktop shell at start.
#pragma once

#include <cstddef>

#include "shell/facility_registry.h"
#include "shell/shell_windows.h"

namespace tessel::shell {

// The longest text the page may put on the clipboard, in bytes (a debug bundle is a few hundred kilobytes).
inline constexpr std::size_t CLIPBOARD_TEXT_LIMIT = 16 * 1024 * 1024;

// "write_text" {text}: puts the text on the clipboard; longer than CLIPBOARD_TEXT_LIMIT is refused.
void register_clipboard_facility(FacilityRegistry& registry, ShellWindows& windows);

}  // namespace tessel::shell
