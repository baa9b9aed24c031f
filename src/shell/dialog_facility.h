// The dialog facility: a message the person confirms, and the open and save file dialogs with the page's options
// ({directory, multiple, title, defaultPath, filters}), each modal over the calling window. Registered by the desktop
// shell at start.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/facility_registry.h"
#include "shell/shell_windows.h"

namespace tessel::shell {

// The dialog the page's options ask for. A save dialog chooses one file and suggests the last part of
// `defaultPath`; `directory` makes an open dialog choose folders; a filter's extensions become "*.<ext>" patterns.
FileDialogRequest file_dialog_request(const nlohmann::json& options, bool save);

// The page's answer: null when nothing was chosen, else the list when several could be chosen, the one path otherwise.
nlohmann::json file_dialog_answer(const std::vector<std::string>& paths, bool multiple);

void register_dialog_facility(FacilityRegistry& registry, ShellWindows& windows);

}  // namespace tessel::shell
