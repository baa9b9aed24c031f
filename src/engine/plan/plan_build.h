// The planner's result for one output: the plan plus the registrations the pipeline build hands to the rest of
// the engine (effect controls, new bypass flags, read-outs for the meter tick, probes for the watchdog).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/probes.h"
#include "effects/effect_param_handles.h"
#include "effects/level_meter.h"
#include "effects/loudness_cells.h"
#include "effects/scope_tap.h"
#include "engine/rt/processing_plan.h"

namespace tessel {

struct NodeIndexEntry {
    std::size_t step = 0;
    std::uint64_t channels = 0;
};

struct PlanBuild {
    ProcessingPlan plan;
    std::vector<std::pair<std::string, EffectParamHandles>> effect_controls;
    std::vector<std::pair<std::string, FlagCellPtr>> new_bypass_cells;
    std::vector<std::shared_ptr<LevelMeterTap>> level_meters;
    std::vector<std::shared_ptr<LoudnessCells>> loudness_meters;
    std::vector<GainReductionTap> gain_reduction_cells;
    std::vector<std::shared_ptr<ScopeTap>> scopes;
    std::vector<SourceProbe> source_probes;
    OutputProbe output_probe;
    std::map<std::string, NodeIndexEntry, std::less<>> node_index;
};

}  // namespace tessel
