// What plug-in editor windows need of the desktop shell: build a plain native window with a close handler, and
// the window operations (focus, inner size, close, sizes, native handle). The X11 backend implements it with GTK;
// tests may use a fake. Window requests from any thread are queued to the shell's loop; close always is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/expected.h"
#include "plugins/plugin_editor_window.h"

namespace tessel {

struct PhysicalSize {
    std::uint32_t width = 0, height = 0;
};

class EditorShellWindow : public PluginEditorWindow {
public:
    virtual void focus() = 0;
    // Queued even on the loop thread; the close-requested handler runs first, as when the user closes it.
    virtual void request_close() = 0;
    // Inner and outer size in physical pixels; none when they cannot be read.
    virtual std::optional<PhysicalSize> inner_size() const = 0;
    virtual std::optional<PhysicalSize> outer_size() const = 0;
};

struct EditorWindowSettings {
    std::string label;
    std::string title;
    std::uint32_t width = 800, height = 600;
    std::uint32_t min_width = 200, min_height = 150;
};

class EditorWindowShell {
public:
    virtual ~EditorWindowShell() = default;
    // Loop thread. `on_close_requested` runs on the loop thread when the window is asked to close (by the user or
    // request_close); the window then closes. Fails with the shell's text, e.g. for a label already in use.
    virtual Expected<std::shared_ptr<EditorShellWindow>, std::string> build_window(
        const EditorWindowSettings& settings, std::function<void()> on_close_requested) = 0;
};

}  // namespace tessel
