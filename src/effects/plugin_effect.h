// The plug-in arm of the effect chain: a loaded plug-in node run in place, or the same node on an
// offload worker "offload:plugin" with one extra block of latency. Made by offload_plugin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

#include "effects/offload.h"
#include "effects/plugin_host.h"

namespace tessel {

struct PluginEffect {
    std::variant<std::unique_ptr<PluginNode>, std::unique_ptr<OffloadedProcessor>> stage;
    std::uint32_t channels = 2;
    std::uint32_t latency_frames = 0;
};

PluginEffect offload_plugin(std::unique_ptr<PluginNode> node, bool offload);

// real-time: runs the plug-in over the first channels x `frames` samples of the block.
void plugin_effect_process(PluginEffect& fx, float* block, std::size_t frames);

}  // namespace tessel
