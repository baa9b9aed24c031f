// The last step of planning: every name a block would otherwise look up (named outputs, edge handles, ring-sink
// ports) becomes an index or a parsed channel handle. Called by the planner on the audio thread, and by tests that
// assemble plans by hand, before the plan's first block.
#pragma once

#include "engine/rt/processing_plan.h"

namespace tessel {

// Sets StepInput::source_output / target / port and OutputFeed::source_output from the names beside them (a named
// output's channel handle is parsed where it is made, by channel_named_outputs). An edge whose source handle names no named output of its source reads the main buffer; a
// ring-sink input whose target handle names no port feeds none (as the names always meant), one without a target
// handle feeds them all (ALL_PORTS).
void resolve_plan_indices(ProcessingPlan& plan);

}  // namespace tessel
