// What plug-in hosting needs of the editor windows that the shell opens for plug-in nodes: a window's native
// handle and scale, and the open windows by node id (close one, resize one). The editor-window code implements
// both; until it is attached, no node has a window.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/expected.h"

namespace tessel {

// A native parent window: an X11 window id on this platform; any other kind is described for error texts.
struct NativeWindowHandle {
    enum class Kind { X11, Other } kind = Kind::Other;
    unsigned long x11 = 0;
    std::string description;
};

class PluginEditorWindow {
public:
    virtual ~PluginEditorWindow() = default;
    // 1.0 when the window cannot tell.
    virtual double scale_factor() const = 0;
    virtual Expected<NativeWindowHandle, std::string> native_handle() const = 0;
    // Any thread: asks the window for an inner size of width x height logical pixels (queued, returns at once).
    virtual void request_inner_size(std::uint32_t width, std::uint32_t height) = 0;
};

// The open editor windows by node id; called on the UI main thread only.
class PluginEditorWindows {
public:
    virtual ~PluginEditorWindows() = default;
    virtual void close_editor_window(const std::string& node_id) = 0;
    // Resizes the node's window to hold an editor of width x height (plus its frame); false without a window.
    virtual bool request_resize(const std::string& node_id, std::uint32_t width, std::uint32_t height) = 0;
};

}  // namespace tessel
