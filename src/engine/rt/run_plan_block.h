// Block execution: one call runs a processing plan for one block of 1024 frames on its sink thread.
// Sources are pulled first, then nodes and ring sinks in plan order, then the output feeds are mixed.
#pragma once

#include <cstddef>

#include "engine/rt/processing_plan.h"

namespace tessel {

// real-time: `out` holds out_len samples (the plan's channel count x 1024); it receives the block. The plan's
// names were resolved to indices when it was built (resolve_plan_indices); none is looked at here.
void run_plan_block(ProcessingPlan& plan, float* out, std::size_t out_len);

// real-time: the block of a plan that `next` has just replaced, run once more so the output can fade from it
// (`next` ran this block first): a source whose reading end went to `next` takes the block of `next`'s source of
// the same id, a remote source the block of `next`'s source on the same consumer, and no node feeds another
// output (`next` fed them).
void run_replaced_plan_block(ProcessingPlan& replaced, ProcessingPlan& next, float* out, std::size_t out_len);

// Longest time since a ring source's last read for which a dry ring counts as an xrun rather than a stall.
inline constexpr std::chrono::nanoseconds STALL_AFTER = std::chrono::milliseconds(150);

}  // namespace tessel
