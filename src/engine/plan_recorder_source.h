// The engine side of a recorder thread: blocks come from the recorder's plan, taken over from its hand-over ring
// before each block and paced by the wall clock. Handed to run_recorder_sink by the recorder thread.
#pragma once

#include <atomic>
#include <memory>
#include <span>

#include "engine/block_pacer.h"
#include "engine/output_runtime.h"
#include "engine/worker_handle.h"
#include "io/recorder/recorder_sink.h"

namespace tessel {

class PlanRecorderSource final : public RecorderBlockSource {
public:
    PlanRecorderSource(PlanInbox inbox, StopFlag stop, std::unique_ptr<BlockPacer> pacer)
        : inbox_(std::move(inbox)), stop_(std::move(stop)), pacer_(std::move(pacer)) {}

    // real-time: adopts waiting plans, then waits for the pacer; false once the stop flag is set.
    bool next_block() override;
    // real-time: runs the installed plan into the block.
    void fill_block(std::span<float> block) override;

private:
    PlanInbox inbox_;
    StopFlag stop_;
    std::unique_ptr<BlockPacer> pacer_;
};

}  // namespace tessel
