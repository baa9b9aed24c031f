// Every live VST3 plug-in, kept on the UI main thread: instances by node id, retired plug-ins waiting for their
// node to go, and the editor view attached to each. Carries out the VST3 backend's operations once they have
// reached the main thread; must only be used there.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "core/main_loop.h"
#include "effects/plugin_host.h"
#include "plugins/plugin_editor_window.h"
#include "plugins/plugin_path_policy.h"
#include "plugins/plugin_records.h"
#include "plugins/vst3/vst3_plugin.h"

namespace tessel {

struct Vst3RegistryConfig {
    // Null: no editor windows to close.
    PluginEditorWindows* windows = nullptr;
    // The loop editors' run-loop handlers and timers run on (once attached); may answer null.
    std::function<MainLoop*()> loop;
    // Which bundle paths may be loaded; null allows any.
    std::shared_ptr<PluginPathPolicy> policy;
};

class Vst3Registry {
public:
    explicit Vst3Registry(Vst3RegistryConfig config);
    // Destroys every plug-in still held, retired or registered, without waiting for its node.
    ~Vst3Registry();
    Vst3Registry(const Vst3Registry&) = delete;
    Vst3Registry& operator=(const Vst3Registry&) = delete;

    // Errors: "vst3 " + node id + " [" + path + "]: " + the reason.
    PluginLoadResult create(const PluginCreateRequest& request);
    // Retires the node's plug-in and detaches its editor view.
    void unload(const std::string& node_id);
    std::optional<PluginStatus> status(const std::string& node_id);
    std::optional<std::vector<PluginParamInfo>> parameters(const std::string& node_id);
    std::optional<std::string> save_state(const std::string& node_id);
    // Whether the node id had an instance.
    bool set_param(const std::string& node_id, std::uint32_t id, double value);
    // Attaches the controller's "editor" view to the X11 window `parent`; resize requests go to `window`.
    Expected<EditorSize, std::string> open_editor(const std::string& node_id, unsigned long parent,
                                                  std::shared_ptr<PluginEditorWindow> window);
    void close_editor(const std::string& node_id);
    // Destroys plug-ins whose node is gone (retired first); a registered one also loses its editor and window.
    void tick();

    std::size_t registered() const { return instances_.size(); }
    std::size_t retired() const { return retired_.size(); }
    // The frame of the node's attached editor, or null (tests: run-loop registrations).
    Vst3PlugFrame* editor_frame(const std::string& node_id);

private:
    struct Editor {
        void* view = nullptr;
        Vst3PlugFrame* frame = nullptr;
    };
    struct Retired {
        std::unique_ptr<Vst3Plugin> plugin;
        std::shared_ptr<std::atomic<bool>> node_alive;
    };
    struct Instance {
        std::string path;
        std::string plugin_id;
        std::unique_ptr<Vst3Plugin> plugin;
        std::shared_ptr<std::atomic<bool>> node_alive;
        std::optional<Editor> editor;
    };
    static void detach(Editor& editor);

    Vst3RegistryConfig config_;
    std::map<std::string, Instance> instances_;
    std::vector<Retired> retired_;
};

}  // namespace tessel
