// See window_facility.h.
#include "shell/window_facility.h"

namespace tessel::shell {

// Registers the window commands through layered helpers: on_caller checks that the calling window
// exists, action wraps a ShellWindows method that returns nothing, and fact wraps a reader of the
// window's facts. The label comes from the call's source and the arguments are ignored, so they
// cannot direct a command at another window. The handlers keep a reference to windows, which must
// therefore outlive their use by the registry.
void register_window_facility(FacilityRegistry& registry, ShellWindows& windows) {
    // Every command acts on the window that called it.
    auto on_caller = [&registry, &windows](const char* command, auto answer) {
        registry.add_simple("window", command,
                            [&windows, answer](const nlohmann::json&, const CallSource& source) -> FacilityOutcome {
                                if (!windows.window_exists(source.window)) return facility_error("window not found");
                                return answer(source.window);
                            });
    };
    auto action = [&on_caller, &windows](const char* command, void (ShellWindows::*act)(const std::string&)) {
        on_caller(command, [&windows, act](const std::string& label) {
            (windows.*act)(label);
            return facility_null();
        });
    };
    action("minimize", &ShellWindows::minimize_window);
    action("close", &ShellWindows::close_window);
    action("toggle_maximize", &ShellWindows::toggle_maximize_window);
    action("internal_toggle_maximize", &ShellWindows::toggle_maximize_window);
    action("start_dragging", &ShellWindows::start_dragging_window);

    auto fact = [&on_caller, &windows](const char* command, nlohmann::json (*read)(const WindowFacts&)) {
        on_caller(command, [&windows, read](const std::string& label) -> FacilityOutcome {
            auto facts = windows.window_facts(label);
            // The existence check and the facts are two separate calls, so the facts can be
            // missing even after on_caller's check passed; the command then ends in the same
            // error.
            if (!facts) return facility_error("window not found");
            return read(*facts);
        });
    };
    // A lambda without captures converts to the plain function pointer that fact takes; one with
    // captures would not compile here.
    fact("is_maximized", [](const WindowFacts& f) { return nlohmann::json(f.maximized); });
    fact("is_visible", [](const WindowFacts& f) { return nlohmann::json(f.visible); });
    fact("title", [](const WindowFacts& f) { return nlohmann::json(f.title); });
    fact("inner_size", [](const WindowFacts& f) { return nlohmann::json{{"width", f.width}, {"height", f.height}}; });
    fact("outer_position", [](const WindowFacts& f) { return nlohmann::json{{"x", f.x}, {"y", f.y}}; });
}

}  // namespace tessel::shell
