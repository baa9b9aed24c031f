// What the CLAP and VST3 PluginInstanceBackends share: each operation hops to the UI main thread, where the
// format's registry does the work, and turns marshalling failures into the operation's fallback (create passes
// them on). Each format's backend derives from it and adds its parameter and editor operations.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "plugins/main_thread.h"
#include "plugins/plugin_editor_window.h"
#include "plugins/plugin_instance_backend.h"

namespace tessel {

// Registry: create, unload, status, parameters, save_state and tick, all on the main thread. Owned copies of
// the inputs go into one main-thread job each; the caller waits at most 5 s.
template <typename Registry>
class MainThreadInstanceBackend : public PluginInstanceBackend {
public:
    // `start_timer` runs before every create (it starts the plug-in timer the first time).
    MainThreadInstanceBackend(PluginMainThread& main, std::unique_ptr<Registry> registry,
                              std::function<void()> start_timer, PluginEditorWindows* windows)
        : main_(main), registry_(std::move(registry)), start_timer_(std::move(start_timer)), windows_(windows) {}

    // The registry is dropped on the main thread when the loop still runs, else here.
    ~MainThreadInstanceBackend() override {
        if (!main_.ready()) return;
        (void)main_.run_and_wait<std::monostate>([registry = std::move(registry_)]() mutable {
            registry.reset();
            return std::monostate{};
        });
    }

    PluginLoadResult create_instance(const PluginCreateRequest& request) override {
        if (start_timer_) start_timer_();
        auto reply = main_.run_and_wait<PluginLoadResult>(
            [registry = registry_, request]() { return registry->create(request); });
        if (!reply) return reply.error();
        return std::move(reply.value());
    }

    // The editor window goes with the instance, so a node created again never shows an empty window.
    void unload_instance(const std::string& node_id) override {
        (void)main_.run_and_wait<std::monostate>([registry = registry_, windows = windows_, node_id] {
            registry->unload(node_id);
            if (windows) windows->close_editor_window(node_id);
            return std::monostate{};
        });
    }

    std::optional<PluginStatus> instance_status(const std::string& node_id) override {
        auto reply = main_.run_and_wait<std::optional<PluginStatus>>(
            [registry = registry_, node_id] { return registry->status(node_id); });
        return reply ? std::move(reply.value()) : std::nullopt;
    }

    std::vector<PluginParamInfo> instance_params(const std::string& node_id) override {
        auto reply = main_.run_and_wait<std::optional<std::vector<PluginParamInfo>>>(
            [registry = registry_, node_id] { return registry->parameters(node_id); });
        if (!reply || !reply.value()) return {};
        return std::move(*reply.value());
    }

    std::optional<std::string> save_state(const std::string& node_id) override {
        auto reply = main_.run_and_wait<std::optional<std::string>>(
            [registry = registry_, node_id] { return registry->save_state(node_id); });
        return reply ? std::move(reply.value()) : std::nullopt;
    }

    void main_thread_tick() override { registry_->tick(); }

protected:
    PluginMainThread& main_;
    std::shared_ptr<Registry> registry_;

private:
    std::function<void()> start_timer_;
    PluginEditorWindows* windows_;
};

}  // namespace tessel
