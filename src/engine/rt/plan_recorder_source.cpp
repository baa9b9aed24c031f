// Recorder blocks from the recorder's plan: adopt, pace, run.
#include "engine/rt/plan_recorder_source.h"


namespace tessel {

// Each block takes two steps: next_block installs waiting plans and then waits on the pacer, and
// fill_block runs the plan installed by then, while lost_input checks that same plan's ring
// sources.
bool PlanRecorderSource::next_block() {
    adopt_new_plans(inbox_);
    return pacer_->wait_next_block(*stop_);
}

PlanRecorderSource::PlanRecorderSource(PlanInbox inbox, StopFlag stop, std::unique_ptr<BlockPacer> pacer)
    : inbox_(std::move(inbox)), stop_(std::move(stop)), pacer_(std::move(pacer)) {
    allow_plan_crossfade(inbox_);  // the take fades from a replaced plan
}

void PlanRecorderSource::fill_block(std::span<float> block) { run_inbox_block(inbox_, block.data(), block.size()); }

std::optional<std::string_view> PlanRecorderSource::lost_input() {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& step : inbox_.plan.steps) {
        const auto* source = std::get_if<RingSource>(&step);
        // A paused source is drained without refreshing last_read, so its age would look like a
        // lost input.
        if (source == nullptr || (source->pause_flag && source->pause_flag->load(std::memory_order_acquire))) continue;
        // Strictly longer: a last read exactly 2 s ago still passes. The returned view points into
        // the installed plan's label, so use it before next_block can replace that plan.
        if (now - source->last_read > INPUT_LOST_AFTER) return source->label;
    }
    return std::nullopt;
}

}  // namespace tessel
