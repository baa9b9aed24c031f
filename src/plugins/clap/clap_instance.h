// The life of one CLAP instance on the UI main thread: creation from a loaded file, state restore, activation
// into a processing node, the parameter list, state save and destruction. Called by the CLAP registry's jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "plugins/clap/clap_node.h"
#include "plugins/clap/clap_plugin_handle.h"
#include "plugins/plugin_records.h"

namespace tessel {

// What instance creation needs from its registry: the host identity, the files loaded so far (never unloaded
// while the registry lives), the loop for descriptor watches (once attached) and the editor windows. `reinstall_crash_handlers`
// runs once after each newly loaded file, so a plug-in that installed its own handlers does not silence ours.
struct ClapLoadedEntries {
    ClapHostIdentity identity;
    std::map<std::string, std::shared_ptr<ClapEntryRef>> by_path;
    std::function<MainLoop*()> loop;
    PluginEditorWindows* windows = nullptr;
    std::function<void()> reinstall_crash_handlers;
};

struct ClapInstance {
    std::string path;
    std::string plugin_id;
    std::shared_ptr<ClapPluginHandle> handle;
    std::uint64_t serial = 0;
    bool gui_created = false;
};

// Errors: the C-string conversion's text, "load {path}: {reason}", "instantiate {plugin_id}: {reason}".
Expected<std::unique_ptr<ClapInstance>, std::string> create_clap_instance(ClapLoadedEntries& entries,
                                                                          const std::string& node_id,
                                                                          const std::string& path,
                                                                          const std::string& plugin_id);

// Failures are logged; the plug-in then keeps its defaults.
void restore_clap_state(ClapInstance& instance, const std::string& node_id, const std::string& saved_state);

// Errors: "activate {plugin_id}: {reason}". On error the caller destroys the instance.
Expected<std::unique_ptr<ClapNode>, std::string> activate_clap_instance(ClapInstance& instance,
                                                                        std::uint32_t sample_rate,
                                                                        std::uint32_t max_block_frames,
                                                                        std::uint32_t channels,
                                                                        std::shared_ptr<ParamRing> param_ring,
                                                                        std::shared_ptr<std::atomic<bool>> node_alive);

std::vector<PluginParamInfo> clap_param_infos(const ClapInstance& instance);
std::optional<std::string> save_clap_state(const ClapInstance& instance);

// Hides and destroys a created GUI, then releases the record's share of the plug-in (the last one when the
// registry calls it).
void destroy_clap_instance(std::unique_ptr<ClapInstance> instance);

}  // namespace tessel
