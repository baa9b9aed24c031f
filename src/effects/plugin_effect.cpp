// Plug-in stages in place or offloaded: the offloaded step copies each batch into its scratch list, runs
// the node over it and appends the result. Built by build_effect, run by process_effect_block.
#include "effects/plugin_effect.h"

#include <vector>

#include "effects/block.h"

namespace tessel {
namespace {

// Wraps a plug-in node so that it runs either on the caller's thread or behind the offload rings.
// offload_plugin picks the stage and sets the matching latency, and plugin_effect_process follows
// that choice for each block. The node has one owner at a time: the effect, or the step that the
// worker runs.
class PluginOffloadStep final : public OffloadProcessor {
public:
    // channels_ is read through node_ because the parameter is already empty by then; this relies
    // on node_ being declared before channels_.
    explicit PluginOffloadStep(std::unique_ptr<PluginNode> node)
        : node_(std::move(node)), channels_(node_->channels()) {
        scratch_.reserve(static_cast<std::size_t>(channels_) * BLOCK_FRAMES);
    }
    void step(const float* samples, std::size_t count, std::vector<float>& output) override {
        // The node works in place but samples is const, hence the copy. Batches of up to one block
        // fit the reserved room.
        scratch_.assign(samples, samples + count);
        node_->process(scratch_.data(), count / channels_);
        output.insert(output.end(), scratch_.begin(), scratch_.end());
    }
    std::unique_ptr<PluginNode> take_node() { return std::move(node_); }

private:
    std::unique_ptr<PluginNode> node_;
    std::uint32_t channels_;
    std::vector<float> scratch_;
};

}  // namespace

PluginEffect offload_plugin(std::unique_ptr<PluginNode> node, bool offload) {
    PluginEffect fx;
    fx.channels = node->channels();
    // Channels and latency are read before the node is moved into the step.
    const std::uint32_t latency = node->latency();
    fx.latency_frames = latency;
    if (offload) {
        OffloadResult result = offload_processor(std::make_unique<PluginOffloadStep>(std::move(node)), "plugin",
                                                 fx.channels);
        if (auto* offloaded = std::get_if<std::unique_ptr<OffloadedProcessor>>(&result)) {
            fx.stage = std::move(*offloaded);
            fx.latency_frames = latency + static_cast<std::uint32_t>(BLOCK_FRAMES);
            return fx;
        }
        // The worker could not be set up, so the node is taken back and runs in place, without the
        // extra block of latency.
        node = static_cast<PluginOffloadStep&>(*std::get<std::unique_ptr<OffloadProcessor>>(result)).take_node();
    }
    fx.stage = std::move(node);
    return fx;
}

// real-time
void plugin_effect_process(PluginEffect& fx, float* block, std::size_t frames) {
    if (auto* node = std::get_if<std::unique_ptr<PluginNode>>(&fx.stage)) {
        (*node)->process(block, frames);
    } else {
        process_offloaded_block(*std::get<std::unique_ptr<OffloadedProcessor>>(fx.stage), block,
                                static_cast<std::size_t>(fx.channels) * frames);
    }
}

}  // namespace tessel
