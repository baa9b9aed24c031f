// The running pipeline's live effect objects keyed by graph node id: parameter handles, bypass flags,
// meter taps, loudness cells, gain-reduction cells, scope taps and plug-in rings. Audio thread only.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "effects/effect_param_handles.h"
#include "effects/level_meter.h"
#include "effects/loudness_cells.h"
#include "effects/param_cell.h"
#include "effects/scope_tap.h"

namespace tessel {

struct EffectHandleRegistry {
    std::unordered_map<std::string, EffectParamHandles> param_handles;
    std::unordered_map<std::string, FlagCellPtr> bypass;
    std::unordered_map<std::string, std::shared_ptr<LevelMeterTap>> level_meters;
    std::unordered_map<std::string, std::shared_ptr<LoudnessCells>> loudness;
    std::unordered_map<std::string, ParamCellPtr> gain_reduction;
    std::unordered_map<std::string, std::shared_ptr<ScopeTap>> scopes;
    std::unordered_map<std::string, std::shared_ptr<ParamRing>> param_rings;
    std::unordered_set<std::string> recorded_plugins;
};

}  // namespace tessel
