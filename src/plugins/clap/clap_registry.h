// Every live CLAP instance, kept on the UI main thread: registered instances by node id, retired ones waiting
// for their node to go, and the files loaded for them. Carries out the CLAP backend's operations once they have
// reached the main thread; must only be used there.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "effects/plugin_host.h"
#include "plugins/clap/clap_instance.h"
#include "plugins/plugin_path_policy.h"

namespace tessel {

class ClapRegistry {
public:
    using Clock = std::chrono::steady_clock;

    ClapRegistry(ClapLoadedEntries entries, std::shared_ptr<PluginPathPolicy> policy,
                 std::function<Clock::time_point()> clock = Clock::now);
    // Destroys every record still held, registered or retired.
    ~ClapRegistry();
    ClapRegistry(const ClapRegistry&) = delete;
    ClapRegistry& operator=(const ClapRegistry&) = delete;

    PluginLoadResult create(const PluginCreateRequest& request);
    void unload(const std::string& node_id);
    std::optional<PluginStatus> status(const std::string& node_id);
    std::optional<std::vector<PluginParamInfo>> parameters(const std::string& node_id);
    std::optional<std::string> save_state(const std::string& node_id);
    Expected<EditorSize, std::string> open_gui(const std::string& node_id, PluginEditorWindow& window);
    void close_gui(const std::string& node_id);
    // Timers and requested callbacks of registered instances, then destruction of instances whose node is gone.
    void tick();

    std::size_t registered() const { return instances_.size(); }
    std::size_t retired() const { return retired_.size(); }

private:
    struct Entry {
        std::unique_ptr<ClapInstance> instance;
        std::shared_ptr<std::atomic<bool>> node_alive;
    };
    static bool releasable(const Entry& e);
    void close_editor_window(const std::string& node_id);
    void report_start_failure(ClapInstance& instance, const std::string& node_id);

    ClapLoadedEntries entries_;
    std::shared_ptr<PluginPathPolicy> policy_;
    std::function<Clock::time_point()> clock_;
    std::map<std::string, Entry> instances_;
    std::vector<Entry> retired_;
};

}  // namespace tessel
