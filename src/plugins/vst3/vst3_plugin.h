// The life of one VST3 plug-in on the UI main thread: component and controller made, connected and initialised;
// saved state restored; component handler installed; processor given a bus layout and activated into a
// processing node; parameters, editor presence, state save and destruction. Called by the VST3 registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "plugins/plugin_records.h"
#include "plugins/vst3/vst3_com.h"
#include "plugins/vst3/vst3_module.h"
#include "plugins/vst3/vst3_node.h"

namespace tessel {

struct Vst3Plugin {
    void* component = nullptr;   // IComponent, one reference
    void* controller = nullptr;  // IEditController, one reference (the component itself when combined)
    std::shared_ptr<Vst3Module> module;
    Vst3ComponentHandler* handler = nullptr;  // one share, once installed
    bool separate_controller = false;
};

// Errors: the plugin id, ": " and the reason ("not a class id", "factory refused to create the component", ...).
Expected<std::unique_ptr<Vst3Plugin>, std::string> create_vst3_plugin(std::shared_ptr<Vst3Module> module,
                                                                      const std::string& plugin_id);

// `payload` is the saved-state text after its "|": component base64, ".", controller base64.
Expected<bool, std::string> restore_vst3_state(Vst3Plugin& plugin, const std::string& payload);

void set_vst3_component_handler(Vst3Plugin& plugin, std::shared_ptr<Vst3EditSink> sink);

// The bus layout of the node's width, else stereo; setup, activation and the node. On error the caller destroys
// the plug-in.
Expected<std::unique_ptr<Vst3Node>, std::string> activate_vst3_processor(Vst3Plugin& plugin, std::uint32_t sample_rate,
                                                                         std::uint32_t max_block_frames,
                                                                         std::uint32_t channels,
                                                                         std::shared_ptr<ParamRing> ring,
                                                                         std::shared_ptr<std::atomic<bool>> node_alive);

// Normalised parameters in the controller's order, hidden and program-change ones left out.
std::vector<PluginParamInfo> vst3_param_infos(const Vst3Plugin& plugin);
void set_vst3_param_normalized(const Vst3Plugin& plugin, std::uint32_t id, double value);
// Whether the controller makes an "editor" view (made and released at once).
bool vst3_has_editor(const Vst3Plugin& plugin);
// plugin id + "|" + base64(component state) + "." + base64(controller state); none when the component gives none.
std::optional<std::string> save_vst3_state_text(const Vst3Plugin& plugin, const std::string& plugin_id);

// Only once the node is gone: processing off, inactive, halves disconnected, terminated and released.
void destroy_vst3_plugin(std::unique_ptr<Vst3Plugin> plugin);

// The speaker arrangement asked for a node width of 1 to 8 channels.
std::uint64_t vst3_speaker_arrangement(std::uint32_t channels);

}  // namespace tessel
