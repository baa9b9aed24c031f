// Editor windows by node id. The map's lock is held only for a lookup, insert or removal (and a focus request),
// never while a window is built, a backend is called or the main thread is waited for.
#include "plugins/editor_windows.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "plugins/plugin_registry.h"

namespace tessel {
namespace {

// Opens, resizes and closes one native window per node id. Opening builds the window on the loop
// thread, enters it in the map, has the node's backend embed the editor and then fits the window
// to the size returned. Closing takes the entry out and queues a close request, and the window's
// close handler then tells the backend and announces the close. The registry must be attached
// before the first open.
constexpr std::string_view EDITOR_TARGET = "qova_tessel_lib::audio::plugins::editor";

bool in_range(std::uint32_t v) { return v >= 100 && v <= 8000; }

// Negative values are raised to 0 before rounding, because converting a negative number to
// unsigned would give a huge size.
std::uint32_t logical(double v) { return static_cast<std::uint32_t>(std::lround(std::max(v, 0.0))); }

}  // namespace

EditorSize usable_editor_size(EditorSize size) {
    return in_range(size.width) && in_range(size.height) ? size : EditorSize{800, 600};
}

WindowFrame editor_window_frame(const EditorShellWindow& window) {
    double scale = window.scale_factor();
    // Written as a negated comparison so that NaN is replaced by 1 as well as zero and negative
    // scales.
    if (!(scale > 0.0)) scale = 1.0;
    WindowFrame frame;
    const auto inner = window.inner_size();
    const auto outer = window.outer_size();
    // Physical differences are divided by the scale: heights of 1250 outside and 1200 inside at
    // scale 2 give a vertical frame of 25. If either size cannot be read the frame stays 0, and
    // the height then takes the default below.
    if (inner && outer) {
        frame.horizontal = std::max<double>(double(outer->width) - double(inner->width), 0.0) / scale;
        frame.vertical = std::max<double>(double(outer->height) - double(inner->height), 0.0) / scale;
    }
    if (frame.vertical <= 0.5) frame.vertical = 32.0;
    return frame;
}

Expected<bool, std::string> PluginEditorWindowService::open_plugin_editor_window(const std::string& node_id,
                                                                                 const std::string& title) {
    log::debug(EDITOR_TARGET, "opening plugin editor", {log::field("node_id", node_id), log::field("title", title)});
    if (!registry_ || !registry_->main_thread().ready()) return Unexpected(std::string("app handle not ready"));
    {
        std::lock_guard lock(mutex_);
        // A second open for the same node only brings the existing window forward; nothing is
        // embedded again.
        if (auto it = windows_.find(node_id); it != windows_.end()) {
            it->second->focus();
            return true;
        }
    }
    EditorWindowSettings settings;
    settings.label = "plugin-editor-" + node_id;
    settings.title = title.empty() ? "Plugin" : title;
    // The close handler learns its window once it exists, so it forgets only that window.
    auto built_window = std::make_shared<std::weak_ptr<EditorShellWindow>>();
    auto on_close = [this, node_id, built_window] { on_closed(node_id, *built_window); };
    auto built = registry_->main_thread().run_and_wait<Expected<std::shared_ptr<EditorShellWindow>, std::string>>(
        [&shell = shell_, settings, on_close, built_window]() mutable {
            auto w = shell.build_window(settings, std::move(on_close));
            // Filled in the same loop job that builds the window, so a close handled by a later
            // job finds it set.
            if (w) *built_window = w.value();
            return w;
        });
    // Two layers can fail: the outer result covers getting the job run on the main thread, the
    // inner one the shell's own building of the window.
    if (!built) return Unexpected("editor window for " + node_id + ": " + built.error());
    if (!built.value()) return Unexpected("editor window for " + node_id + ": " + built.value().error());
    std::shared_ptr<EditorShellWindow> window = std::move(built.value().value());
    {
        std::lock_guard lock(mutex_);
        // The window is entered before the backend embeds the editor, so a resize request made
        // during embedding can already find it.
        windows_.insert_or_assign(node_id, window);
    }

    Expected<EditorSize, std::string> embedded = Unexpected(node_id + ": no plugin is running on this node");
    if (PluginInstanceBackend* backend = registry_->plugin_backend_for(node_id))
        embedded = backend->open_editor(node_id, window);
    if (!embedded) {
        log::error(EDITOR_TARGET, "plugin editor embed failed",
                   {log::field("node_id", node_id), log::field("error", embedded.error())});
        close_editor_window(node_id);
        return Unexpected(embedded.error());
    }
    const EditorSize size = usable_editor_size(embedded.value());
    log::debug(EDITOR_TARGET, "plugin editor embedded",
               {log::field("node_id", node_id), log::field("width", size.width), log::field("height", size.height)});
    const WindowFrame frame = editor_window_frame(*window);
    window->request_inner_size(logical(size.width + frame.horizontal), logical(size.height + frame.vertical));
    return true;
}

void PluginEditorWindowService::close_plugin_editor_window(const std::string& node_id) {
    if (registry_) {
        (void)registry_->main_thread().run_and_wait<bool>([registry = registry_, node_id] {
            if (PluginInstanceBackend* backend = registry->plugin_backend_for(node_id)) backend->close_editor(node_id);
            return true;
        });
    }
    close_editor_window(node_id);
}

void PluginEditorWindowService::close_editor_window(const std::string& node_id) {
    std::shared_ptr<EditorShellWindow> window;
    {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(node_id);
        if (it == windows_.end()) return;
        window = std::move(it->second);
        windows_.erase(it);
    }
    // The request is made after the lock is released and the entry removed, since the close
    // handler takes the same mutex.
    window->request_close();
}

bool PluginEditorWindowService::request_resize(const std::string& node_id, std::uint32_t width,
                                               std::uint32_t height) {
    if (!in_range(width) || !in_range(height)) return false;
    const auto window = find_editor_window(node_id);
    if (!window) return false;
    const WindowFrame frame = editor_window_frame(*window);
    // With the default frame of 32 and no horizontal frame, a request for 640 by 480 asks the
    // shell for 640 by 512.
    window->request_inner_size(logical(width + frame.horizontal), logical(height + frame.vertical));
    return true;
}

std::shared_ptr<EditorShellWindow> PluginEditorWindowService::find_editor_window(const std::string& node_id) {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(node_id);
    return it == windows_.end() ? nullptr : it->second;
}

std::size_t PluginEditorWindowService::open_windows() {
    std::lock_guard lock(mutex_);
    return windows_.size();
}

void PluginEditorWindowService::on_closed(const std::string& node_id,
                                          const std::weak_ptr<EditorShellWindow>& closing) {
    if (registry_)
        if (PluginInstanceBackend* backend = registry_->plugin_backend_for(node_id)) backend->close_editor(node_id);
    {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(node_id);
        // Only the window that is closing is forgotten. If a new one was opened for the node in
        // the meantime, the pointers differ and its entry stays; an expired pointer locks to null
        // and matches no stored window.
        if (it != windows_.end() && it->second == closing.lock()) windows_.erase(it);
    }
    if (registry_ && registry_->main_thread().ready() && emit_closed_) emit_closed_(node_id);
}

}  // namespace tessel
