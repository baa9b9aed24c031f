// Recorder blocks from the recorder's plan: adopt, pace, run.
#include "engine/plan_recorder_source.h"

#include "engine/run_plan_block.h"

namespace tessel {

bool PlanRecorderSource::next_block() {
    adopt_new_plans(inbox_);
    return pacer_->wait_next_block(*stop_);
}

void PlanRecorderSource::fill_block(std::span<float> block) { run_plan_block(inbox_.plan, block.data(), block.size()); }

}  // namespace tessel
