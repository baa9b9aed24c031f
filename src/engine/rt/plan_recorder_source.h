// The engine side of a recorder thread: blocks come from the recorder's plan, taken over from its hand-over ring
// before each block and paced by the wall clock. Handed to run_recorder_sink by the recorder thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <span>

#include "engine/rt/block_pacer.h"
#include "engine/rt/output_runtime.h"
#include "engine/worker_handle.h"
#include "io/recorder/recorder_sink.h"

namespace tessel {

// How long a recorder's source may deliver nothing before the recorder reports its input lost: far longer than any
// scheduling hiccup, so only a device or server that is gone is reported.
inline constexpr std::chrono::seconds INPUT_LOST_AFTER{2};

class PlanRecorderSource final : public RecorderBlockSource {
public:
    // Lets the take fade from a replaced plan to its successor.
    PlanRecorderSource(PlanInbox inbox, StopFlag stop, std::unique_ptr<BlockPacer> pacer);

    // real-time: adopts waiting plans, then waits for the pacer; false once the stop flag is set.
    bool next_block() override;
    // real-time: runs the installed plan into the block (fading from a plan it has just replaced).
    void fill_block(std::span<float> block) override;
    // The first ring source (capture or cut) that is not paused and has read nothing for INPUT_LOST_AFTER.
    std::optional<std::string_view> lost_input() override;

private:
    PlanInbox inbox_;
    StopFlag stop_;
    std::unique_ptr<BlockPacer> pacer_;
};

}  // namespace tessel
