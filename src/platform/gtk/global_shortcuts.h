// Global keyboard shortcuts of the global-shortcut facility: accelerators ("CommandOrControl+Shift+KeyM") grabbed
// on the X11 root window, reported to the page as "global-shortcut://event" with {shortcut, state: "Pressed" |
// "Released"}. Registrations are counted per accelerator, so one of two users unregistering keeps the other's.
// Without an X11 display (pure Wayland) registering fails with a clear text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/main_loop.h"
#include "shell/facility_registry.h"

namespace tessel::gtk {

// An accelerator in X11 terms.
struct X11Accelerator {
    unsigned long keysym = 0;
    unsigned int modifiers = 0;  // ShiftMask, ControlMask, Mod1Mask (Alt), Mod4Mask (Super)
};
// Parses "Ctrl+Shift+KeyM", "CommandOrControl+Digit1", "Alt+F5", "Space"; nothing for unknown keys or modifiers.
std::optional<X11Accelerator> parse_accelerator(const std::string& accelerator);

inline constexpr const char* SHORTCUT_EVENT = "global-shortcut://event";

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    // `emit` delivers an event to the page (set by the shell).
    virtual void register_commands(shell::FacilityRegistry& registry, std::shared_ptr<MainLoop> loop) = 0;
    virtual void set_emitter(std::function<void(const std::string& event, const std::string& payload)> emit) = 0;
};

std::unique_ptr<GlobalShortcuts> make_global_shortcuts();

}  // namespace tessel::gtk
