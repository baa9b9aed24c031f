// The VST3 registry's main-thread operations. Plug-ins are destroyed only after the tick has taken them out of
// both collections, so a plug-in calling back into the host meets consistent stores.
#include "plugins/vst3/vst3_registry.h"

#include <algorithm>

#include "core/log.h"
#include "plugins/param_ring.h"
#include "plugins/vst3/abi/host.h"

namespace tessel {
namespace {

// Loads plug-ins for nodes, answers queries about them and frees them after their node has let go.
// A load hands the audio node to the caller and, when asked to record it, keeps the plug-in in
// instances_; unloading it, or loading another for the same node, moves it to retired_. Plug-in
// and node share an atomic flag, and tick destroys a plug-in once that flag reads false, so tick
// has to run repeatedly for anything to be freed before shutdown. An editor belongs to a recorded
// instance and is detached before its plug-in is destroyed.
constexpr std::string_view VST3_REGISTRY_TARGET = "qova_tessel_lib::audio::plugins::vst3_registry";

// Edits made in the plug-in's own editor go into the node's parameter ring; restarts are logged.
class RingEditSink final : public Vst3EditSink {
public:
    explicit RingEditSink(std::shared_ptr<ParamRing> ring) : ring_(std::move(ring)) {}
    void perform_edit(std::uint32_t id, double value) override {
        // A node without a ring is allowed; its edits are then dropped.
        if (ring_) push_param_change(*ring_, id, value);
    }
    void restart(std::int32_t flags) override {
        log::warn(VST3_REGISTRY_TARGET, "vst3: plugin asked for a restart, ignored", {log::field("flags", flags)});
    }

private:
    std::shared_ptr<ParamRing> ring_;
};

// The node's editor window as the plug frame resizes it: the view size as the inner size, no frame added.
class WindowTarget final : public Vst3EditorWindowTarget {
public:
    explicit WindowTarget(std::shared_ptr<PluginEditorWindow> window) : window_(std::move(window)) {}
    void resize(std::uint32_t width, std::uint32_t height) override {
        if (window_) window_->request_inner_size(width, height);
    }

private:
    std::shared_ptr<PluginEditorWindow> window_;
};

}  // namespace

Vst3Registry::Vst3Registry(Vst3RegistryConfig config) : config_(std::move(config)) {}

Vst3Registry::~Vst3Registry() {
    // Everything is moved here and both stores are emptied before the first plug-in is destroyed,
    // so a call back into the host during destruction finds no half-dead entry.
    std::vector<std::unique_ptr<Vst3Plugin>> doomed;
    for (auto& r : retired_) doomed.push_back(std::move(r.plugin));
    for (auto& [id, inst] : instances_) {
        // The view was created by this plug-in's controller, so it has to go while the plug-in
        // still exists.
        if (inst.editor) detach(*inst.editor);
        doomed.push_back(std::move(inst.plugin));
    }
    retired_.clear();
    instances_.clear();
    for (auto& p : doomed) destroy_vst3_plugin(std::move(p));
}

// Expects an attached view and a frame, neither null. It resets the pointers but not the optional
// around them, so a caller must then drop or overwrite that optional; a second detach on it would
// go through null.
void Vst3Registry::detach(Editor& editor) {
    using namespace vst3_abi;
    // The reverse of open_editor: the view leaves the window, then forgets the frame, and only
    // then is released. The frame outlives these calls because the view may still use it during
    // removed.
    const auto& v = vtbl_of<IPlugViewVtbl>(editor.view);
    (void)v.removed(editor.view);
    (void)v.setFrame(editor.view, nullptr);
    release(editor.view);
    // The plug-in may keep its own reference to the frame, so the run loop is taken away
    // explicitly instead of relying on the release below to end the frame.
    editor.frame->clear_run_loop();
    editor.frame->release();
    editor = {};
}

PluginLoadResult Vst3Registry::create(const PluginCreateRequest& r) {
    const auto fail = [&](const std::string& why) { return "vst3 " + r.node_id + " [" + r.path + "]: " + why; };
    // The policy is asked before the module is loaded, because loading already runs the bundle's
    // code.
    if (config_.policy) {
        if (auto allowed = config_.policy->check(r.path); !allowed) return fail(allowed.error());
    }
    auto module = load_vst3_module(r.path);
    if (!module) return fail(module.error());
    auto created = create_vst3_plugin(std::move(module.value()), r.plugin_id);
    if (!created) return fail(created.error());
    std::unique_ptr<Vst3Plugin> plugin = std::move(created.value());
    // Saved state reads as the plug-in id, a bar, then the payload. With id "ABC" and text
    // "ABC|xy|z" the first bar is at 3, the prefix matches and "xy|z" is restored. Text without a
    // bar or with another id is skipped silently, and a rejected payload only logs, so neither
    // fails the load.
    if (r.saved_state) {
        const std::string& text = *r.saved_state;
        const std::size_t bar = text.find('|');
        if (bar != std::string::npos && text.compare(0, bar, r.plugin_id) == 0) {
            if (auto restored = restore_vst3_state(*plugin, text.substr(bar + 1)); !restored)
                log::warn(VST3_REGISTRY_TARGET, "vst3: saved state rejected, using defaults",
                          {log::field("node_id", r.node_id), log::field("path", r.path),
                           log::field("err", restored.error())});
        }
    }
    set_vst3_component_handler(*plugin, std::make_shared<RingEditSink>(r.param_ring));
    // One copy goes to the activation and one stays with the plug-in in whichever store it lands;
    // tick takes false to mean that the node is gone.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto node = activate_vst3_processor(*plugin, r.sample_rate, r.max_block_frames, r.channels, r.param_ring, alive);
    if (!node) {
        // The node's previous instance has not been touched yet, so a failure up to this point
        // leaves it working.
        destroy_vst3_plugin(std::move(plugin));
        return fail(node.error());
    }
    if (r.record_format) {
        // The old entry must be erased first, since emplace does nothing when the key exists. Its
        // plug-in is retired rather than destroyed because the old node may still be processing
        // with it.
        if (auto it = instances_.find(r.node_id); it != instances_.end()) {
            // The replaced instance's editor goes with its window, which would otherwise stay open and empty.
            if (it->second.editor) {
                detach(*it->second.editor);
                if (config_.windows) config_.windows->close_editor_window(r.node_id);
            }
            retired_.push_back({std::move(it->second.plugin), std::move(it->second.node_alive)});
            instances_.erase(it);
        }
        instances_.emplace(r.node_id, Instance{r.path, r.plugin_id, std::move(plugin), alive, std::nullopt});
    } else {
        // An unrecorded plug-in is invisible to status, set_param and the other lookups by node
        // id, but it still needs an owner until its node is gone, so it starts out retired.
        retired_.push_back({std::move(plugin), alive});
    }
    return std::unique_ptr<PluginNode>(std::move(node.value()));
}

void Vst3Registry::unload(const std::string& node_id) {
    const auto it = instances_.find(node_id);
    if (it == instances_.end()) return;
    // The entry leaves the map before the editor is detached, so a plug-in that calls back
    // meanwhile no longer finds its node id.
    Instance inst = std::move(it->second);
    instances_.erase(it);
    if (inst.editor) detach(*inst.editor);
    retired_.push_back({std::move(inst.plugin), std::move(inst.node_alive)});
}

std::optional<PluginStatus> Vst3Registry::status(const std::string& node_id) {
    const auto it = instances_.find(node_id);
    if (it == instances_.end()) return std::nullopt;
    return PluginStatus{it->second.path, vst3_has_editor(*it->second.plugin)};
}

std::optional<std::vector<PluginParamInfo>> Vst3Registry::parameters(const std::string& node_id) {
    const auto it = instances_.find(node_id);
    if (it == instances_.end()) return std::nullopt;
    return vst3_param_infos(*it->second.plugin);
}

std::optional<std::string> Vst3Registry::save_state(const std::string& node_id) {
    const auto it = instances_.find(node_id);
    if (it == instances_.end()) return std::nullopt;
    return save_vst3_state_text(*it->second.plugin, it->second.plugin_id);
}

bool Vst3Registry::set_param(const std::string& node_id, std::uint32_t id, double value) {
    const auto it = instances_.find(node_id);
    if (it == instances_.end()) return false;
    set_vst3_param_normalized(*it->second.plugin, id, value);
    return true;
}

Expected<EditorSize, std::string> Vst3Registry::open_editor(const std::string& node_id, unsigned long parent,
                                                            std::shared_ptr<PluginEditorWindow> window) {
    using namespace vst3_abi;
    const auto it = instances_.find(node_id);
    if (it == instances_.end()) return Unexpected("vst3 " + node_id + ": no plugin loaded");
    const auto fail = [&](const std::string& why) { return Unexpected("vst3 " + node_id + ": " + why); };
    void* controller = it->second.plugin->controller;
    // The returned view carries a reference that this function owns, so each failure path below
    // releases it.
    void* view = vtbl_of<IEditControllerVtbl>(controller).createView(controller, "editor");
    if (!view) return fail("plugin has no editor");
    const auto& v = vtbl_of<IPlugViewVtbl>(view);
    if (v.isPlatformTypeSupported(view, PLATFORM_TYPE_X11) != kResultOk) {
        release(view);
        return fail("editor does not support X11EmbedWindowID");
    }
    // An empty std::function would throw when called, hence the check.
    MainLoop* loop = config_.loop ? config_.loop() : nullptr;
    // The frame is set before attached is called, so a plug-in that asks for a resize or a timer
    // while attaching already has it. From here a failure has to undo the frame as well as the
    // view.
    Vst3PlugFrame* frame = Vst3PlugFrame::make(std::make_unique<WindowTarget>(std::move(window)), loop);
    (void)v.setFrame(view, frame->plug_frame());
    ViewRect rect{};
    if (v.getSize(view, &rect) != kResultOk) {
        (void)v.setFrame(view, nullptr);
        frame->release();
        release(view);
        return fail("editor reported no size");
    }
    if (v.attached(view, reinterpret_cast<void*>(parent), PLATFORM_TYPE_X11) != kResultOk) {
        (void)v.setFrame(view, nullptr);
        // The refused attach may already have registered handlers or timers through the frame, so
        // these are cut off before the reference is dropped.
        frame->clear_run_loop();
        frame->release();
        release(view);
        return fail("editor refused to attach to the window");
    }
    // An empty or inverted rectangle becomes 1 pixel: left 10 and right 810 give 800, while left
    // 10 and right 5 give -5, raised to 1 before the cast could turn it into a huge unsigned
    // number.
    const auto width = static_cast<std::uint32_t>(std::max(rect.right - rect.left, 1));
    const auto height = static_cast<std::uint32_t>(std::max(rect.bottom - rect.top, 1));
    Instance& inst = instances_.find(node_id)->second;  // the plug-in may have called back into the host
    // An earlier editor is detached only now that the new one is attached, so a failed open leaves
    // the old one in place.
    if (inst.editor) detach(*inst.editor);
    inst.editor = Editor{view, frame};
    return EditorSize{width, height};
}

void Vst3Registry::close_editor(const std::string& node_id) {
    const auto it = instances_.find(node_id);
    if (it == instances_.end() || !it->second.editor) return;
    // The stored editor is cleared before the plug-in is called, so a nested close_editor returns
    // early instead of detaching the same view twice.
    Editor editor = *it->second.editor;
    it->second.editor.reset();
    detach(editor);
}

Vst3PlugFrame* Vst3Registry::editor_frame(const std::string& node_id) {
    const auto it = instances_.find(node_id);
    return it != instances_.end() && it->second.editor ? it->second.editor->frame : nullptr;
}

void Vst3Registry::tick() {
    std::vector<std::unique_ptr<Vst3Plugin>> doomed;
    for (std::size_t i = 0; i < retired_.size();) {
        // The acquire load pairs with a release store on the clearing side, so what the node did
        // before clearing the flag is visible before the plug-in is torn down.
        if (retired_[i].node_alive->load(std::memory_order_acquire)) {
            ++i;
            continue;
        }
        doomed.push_back(std::move(retired_[i].plugin));
        // Removal by swapping in the last entry, which does not keep the order. With A gone and B,
        // C alive, C moves into slot 0 and i stays there, so C is still checked.
        if (i + 1 != retired_.size()) retired_[i] = std::move(retired_.back());
        retired_.pop_back();
    }
    // The ids are collected first because erasing inside the range loop would invalidate its
    // iterator.
    std::vector<std::string> released;
    for (const auto& [id, inst] : instances_)
        if (!inst.node_alive->load(std::memory_order_acquire)) released.push_back(id);
    std::vector<Instance> removed;
    for (const auto& id : released) {
        // Nothing between the two loops calls out, so the id is still present and needs no check.
        auto it = instances_.find(id);
        removed.push_back(std::move(it->second));
        instances_.erase(it);
    }
    // removed and released run in parallel, entry k of both being the same node. The view is
    // detached before its window closes, and the close is requested even when no editor is
    // attached.
    for (std::size_t k = 0; k < removed.size(); ++k) {
        if (removed[k].editor) detach(*removed[k].editor);
        if (config_.windows) config_.windows->close_editor_window(released[k]);
        doomed.push_back(std::move(removed[k].plugin));
    }
    for (auto& p : doomed) destroy_vst3_plugin(std::move(p));
}

}  // namespace tessel
