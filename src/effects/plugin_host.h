// What effects need of plug-in hosting, which sits above effects: parameter rings, instance loading and
// unloading, and the recorded backends. The application owns the implementation and hands it down to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "effects/effect_param_handles.h"
#include "graph/plugin_format.h"

namespace tessel {

// A loaded plug-in processing node as the effect chain runs it.
class PluginNode {
public:
    virtual ~PluginNode() = default;
    virtual std::uint32_t channels() const = 0;
    virtual std::uint32_t latency() const = 0;
    // real-time: processes `frames` frames of channels() interleaved channels in place.
    virtual void process(float* block, std::size_t frames) = 0;
};

struct PluginCreateRequest {
    std::string node_id;
    std::string path;
    std::string plugin_id;
    std::shared_ptr<ParamRing> param_ring;
    std::uint32_t max_block_frames = 1024;
    std::uint32_t channels = 2;
    std::optional<std::string> saved_state;
    std::uint32_t sample_rate = 48000;
    bool record_format = false;
};

// A plug-in node, or the error text of a failed load.
using PluginLoadResult = std::variant<std::unique_ptr<PluginNode>, std::string>;

// Threads: the audio thread calls it while it builds a pipeline, applies live parameter changes and tears one
// down. No method may run on a real-time thread (each may allocate or lock), and the plug-in calls that loading and
// backend parameters make are marshalled to the main loop and waited for, so the main thread never calls those.
class PluginHost {
public:
    virtual ~PluginHost() = default;
    // Any thread: a new node parameter ring (512 slots). Allocates.
    virtual std::shared_ptr<ParamRing> new_param_ring() = 0;
    // Audio thread: one change into the node's ring; writers are serialised by the ring's lock, the processing
    // thread reads it without one.
    virtual void push_param_change(ParamRing& ring, std::uint32_t param_id, double value) = 0;
    // Audio thread: calls set_parameter on the backend recorded for the node (a VST3 instance's on the main loop,
    // waited for; CLAP takes changes through the ring only); false when none is recorded.
    virtual bool set_backend_parameter(const std::string& node_id, std::uint32_t param_id, double value) = 0;
    // Audio thread: loads, creates and activates the plug-in on the main loop, waiting for it; the node, or the
    // error text of a failed load.
    virtual PluginLoadResult load_plugin_instance(PluginFormat format, const PluginCreateRequest& request) = 0;
    // Audio thread: retires the node's instance; the main loop destroys it once its processing node is gone.
    virtual void unload_plugin_instance(const std::string& node_id) = 0;
};

}  // namespace tessel
