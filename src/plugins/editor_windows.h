// The plug-in editor windows: one native window per node id, built on request of open_plugin_editor, the plug-in's
// editor embedded by its format backend and the window sized to it; closed by close_plugin_editor, by the user or
// by the registries when an instance goes, each close announced as "plugin://editor-closed". The plug-in registry
// and the CLAP host reach it as PluginEditorWindows; the editor commands call open and close.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/expected.h"
#include "plugins/editor_window_shell.h"
#include "plugins/plugin_records.h"
#include "plugins/plugin_editor_window.h"

namespace tessel {

class PluginRegistry;

// The frame of a window in logical pixels; a vertical frame of 0.5 or less counts as 32.
struct WindowFrame {
    double horizontal = 0.0, vertical = 0.0;
};
WindowFrame editor_window_frame(const EditorShellWindow& window);

// An editor size outside 100 to 8000 (either side) becomes 800 by 600.
EditorSize usable_editor_size(EditorSize size);

class PluginEditorWindowService final : public PluginEditorWindows {
public:
    using EmitClosed = std::function<void(const std::string& node_id)>;
    PluginEditorWindowService(EditorWindowShell& shell, EmitClosed emit_closed)
        : shell_(shell), emit_closed_(std::move(emit_closed)) {}

    // The registry whose backends embed the editors; set once, before the first open.
    void attach_registry(PluginRegistry* registry) { registry_ = registry; }

    // Blocking pool. Errors: "app handle not ready", "editor window for {}: {}", "{}: no plugin is running on
    // this node", or the backend's text.
    Expected<bool, std::string> open_plugin_editor_window(const std::string& node_id, const std::string& title);
    // Blocking pool; never fails.
    void close_plugin_editor_window(const std::string& node_id);

    // PluginEditorWindows (loop thread).
    void close_editor_window(const std::string& node_id) override;
    bool request_resize(const std::string& node_id, std::uint32_t width, std::uint32_t height) override;

    std::shared_ptr<EditorShellWindow> find_editor_window(const std::string& node_id);
    std::size_t open_windows();

private:
    void on_closed(const std::string& node_id, const std::weak_ptr<EditorShellWindow>& window);

    EditorWindowShell& shell_;
    EmitClosed emit_closed_;
    PluginRegistry* registry_ = nullptr;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<EditorShellWindow>> windows_;
};

}  // namespace tessel
