// Plug-in editor windows as plain GTK 3 toplevels on the X11 backend: each window's X window id is the parent the
// plug-in's editor embeds into. Built and driven on the GTK loop's thread (the default main context's owner);
// requests from other threads are queued there.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "plugins/editor_window_shell.h"

namespace tessel {

class GtkEditorWindowShell final : public EditorWindowShell {
public:
    GtkEditorWindowShell() : labels_(std::make_shared<Labels>()) {}
    // GTK loop thread. Fails with "a window with label `{}` already exists" or when GDK is not on X11.
    Expected<std::shared_ptr<EditorShellWindow>, std::string> build_window(
        const EditorWindowSettings& settings, std::function<void()> on_close_requested) override;

private:
    struct Labels {
        std::mutex mutex;
        std::set<std::string> in_use;
    };
    std::shared_ptr<Labels> labels_;
};

}  // namespace tessel
