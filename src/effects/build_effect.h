// Effect construction: turns one node's EffectSettings into a processor instance, sharing the node's live
// cells, flags, taps and rings through the running pipeline's registry. Called by the plan builder on the audio thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "effects/effect_handle_registry.h"
#include "effects/effect_kind.h"
#include "graph/effect_settings.h"

namespace tessel {

class PluginHost;

struct BuiltEffect {
    std::optional<EffectParamHandles> new_handles;  // when this call created them
    EffectKind processor;
    std::shared_ptr<LevelMeterTap> level_meter;     // when this call created it
    std::shared_ptr<LoudnessCells> loudness;        // when this call created them
    std::optional<GainReductionTap> gain_reduction; // every limiter, compressor and noise gate instance
    std::shared_ptr<ScopeTap> scope;                // when this call created it
    FlagCellPtr bypass;
    bool bypass_is_new = false;
    bool plugin_channels_match = false;
};

// Never fails: plug-in problems are logged and give a silent (or, with an empty path, pass-through) instance.
// Plug-in nodes load through `plugin_host`; without one they fail to load.
BuiltEffect build_effect(const EffectSettings& settings, const std::string& node_id, std::uint32_t sample_rate,
                         bool offload, bool primary, std::uint32_t channels, EffectHandleRegistry& registry,
                         PluginHost* plugin_host = nullptr);

}  // namespace tessel
