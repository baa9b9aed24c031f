// See dialog_facility.h.
#include "shell/dialog_facility.h"

namespace tessel::shell {

// Missing keys take the defaults given here, but value() throws a JSON type error when `options`
// is not an object or a key holds the wrong type.
FileDialogRequest file_dialog_request(const nlohmann::json& options, bool save) {
    FileDialogRequest request;
    bool directory = options.value("directory", false);
    // Saving takes precedence over `directory`: {"directory": true} gives OpenFolder for an open
    // dialog and plain Save for a save dialog.
    request.mode = save ? FileDialogMode::Save : (directory ? FileDialogMode::OpenFolder : FileDialogMode::Open);
    request.multiple = options.value("multiple", false) && !save;
    request.title = options.value("title", std::string());
    if (save && options.contains("defaultPath") && options["defaultPath"].is_string()) {
        auto path = options["defaultPath"].get<std::string>();
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is kept.
        // "/tmp/a.json" gives "a.json", and a path ending in a slash gives an empty name.
        request.current_name = path.substr(path.rfind('/') + 1);
    }
    for (const auto& filter : options.value("filters", nlohmann::json::array())) {
        FileFilter wanted{filter.value("name", std::string()), {}};
        // Extensions that are not strings are skipped, yet the filter is still added even if that
        // leaves it with no patterns.
        for (const auto& extension : filter.value("extensions", nlohmann::json::array()))
            if (extension.is_string()) wanted.patterns.push_back("*." + extension.get<std::string>());
        request.filters.push_back(std::move(wanted));
    }
    return request;
}

nlohmann::json file_dialog_answer(const std::vector<std::string>& paths, bool multiple) {
    // Tested first because front() on an empty vector is undefined.
    if (paths.empty()) return nullptr;
    return multiple ? nlohmann::json(paths) : nlohmann::json(paths.front());
}

void register_dialog_facility(FacilityRegistry& registry, ShellWindows& windows) {
    registry.add_simple("dialog", "message",
                        [&windows](const nlohmann::json& args, const CallSource& source) -> FacilityOutcome {
                            auto text = text_arg(args, "message");
                            if (!text) return Unexpected(std::move(text).error());
                            // Looked up before the dialog runs, since the dialog is shown over the
                            // calling window and that window may have closed by now.
                            if (!windows.window_exists(source.window)) return facility_error("window not found");
                            MessageDialogRequest request{std::move(*text), std::nullopt};
                            if (args.contains("title") && args["title"].is_string())
                                request.title = args["title"].get<std::string>();
                            return nlohmann::json(windows.run_message_dialog(source.window, request));
                        });
    // Registers "open" and then "save" with one handler body. `save` is captured by value because
    // the loop variable is gone by the time a page calls.
    for (bool save : {false, true}) {
        registry.add_simple("dialog", save ? "save" : "open",
                            [&windows, save](const nlohmann::json& args, const CallSource& source) -> FacilityOutcome {
                                auto request =
                                    file_dialog_request(args.value("options", nlohmann::json::object()), save);
                                if (!windows.window_exists(source.window)) return facility_error("window not found");
                                // Takes `multiple` from the request, not from the page's options:
                                // a save dialog has it cleared, so its answer is one path or null
                                // and never a list.
                                return file_dialog_answer(windows.run_file_dialog(source.window, request),
                                                          request.multiple);
                            });
    }
}

}  // namespace tessel::shell
