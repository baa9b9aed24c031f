// Recorder blocks from the recorder's plan: adopt, pace, run.
#include "engine/rt/plan_recorder_source.h"

#include "engine/rt/run_plan_block.h"

namespace tessel {

bool PlanRecorderSource::next_block() {
    adopt_new_plans(inbox_);
    return pacer_->wait_next_block(*stop_);
}

void PlanRecorderSource::fill_block(std::span<float> block) { run_plan_block(inbox_.plan, block.data(), block.size()); }

std::optional<std::string_view> PlanRecorderSource::lost_input() {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& step : inbox_.plan.steps) {
        const auto* source = std::get_if<RingSource>(&step);
        if (source == nullptr || (source->pause_flag && source->pause_flag->load(std::memory_order_acquire))) continue;
        if (now - source->last_read > INPUT_LOST_AFTER) return source->label;
    }
    return std::nullopt;
}

}  // namespace tessel
