// Builds the processors of one effect node for the planner: the effects library's build_effect wrapped as
// node processors, with the node's bypass flag, live controls and read-outs. Tests substitute their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "effects/effect_handle_registry.h"
#include "effects/effect_param_handles.h"
#include "engine/rt/node_processor.h"
#include "graph/effect_settings.h"

namespace tessel {

class PluginHost;

struct BuiltNode {
    NodeProcessorPtr processor;
    FlagCellPtr bypass;
    bool bypass_is_new = false;
    std::optional<EffectParamHandles> control;
    std::shared_ptr<LevelMeterTap> level_meter;
    std::shared_ptr<LoudnessCells> loudness;
    std::optional<GainReductionTap> gain_reduction;
    std::shared_ptr<ScopeTap> scope;
    bool takes_all_channels = false;
};

class EffectNodeBuilder {
public:
    virtual ~EffectNodeBuilder() = default;
    // `primary` is true for the first processor of a node; extra instances are built with 2 channels.
    virtual BuiltNode build(const EffectSettings& settings, const std::string& node_id, std::uint32_t sample_rate,
                            bool live, bool primary, std::uint32_t channels) = 0;
};

// The production builder over the effects library and the running pipeline's registry.
class LibraryEffectBuilder final : public EffectNodeBuilder {
public:
    // Plug-in nodes load through `plugin_host`; without one they fail to load.
    explicit LibraryEffectBuilder(EffectHandleRegistry& registry, PluginHost* plugin_host = nullptr)
        : registry_(&registry), plugin_host_(plugin_host) {}
    BuiltNode build(const EffectSettings& settings, const std::string& node_id, std::uint32_t sample_rate, bool live,
                    bool primary, std::uint32_t channels) override;

private:
    EffectHandleRegistry* registry_;
    PluginHost* plugin_host_;
};

}  // namespace tessel
