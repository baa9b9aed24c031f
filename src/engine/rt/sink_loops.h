// The per-output block loops of sink threads: take over new plans, wait for the pacer, run the plan, deliver.
// Run by the speaker, monitor, network-sender (and, in the same shape, recorder) threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/sample_ring.h"
#include "engine/rt/block_pacer.h"
#include "engine/rt/output_runtime.h"

namespace tessel {

struct LevelMeterTap;

// How long a sink thread waits after starting before its first block.
inline constexpr std::chrono::milliseconds SINK_START_DELAY{50};

// What only the speaker loop has: its meter, the device ring and the frames queued in it.
struct SpeakerSinkExtras {
    std::shared_ptr<LevelMeterTap> meter;
    std::size_t channels = 2;
    SampleRingProducer ring;
    std::shared_ptr<std::atomic<std::int64_t>> queued_frames;
};

// Monitor and network-sender loop: the block is discarded (analysis nodes and ring sinks did the work).
void block_sink_loop(PlanInbox& inbox, const std::atomic<bool>& stop, BlockPacer& pacer);

// Speaker loop: meters each block and pushes it into the speaker ring, counting the frames queued.
void speaker_sink_loop(PlanInbox& inbox, const std::atomic<bool>& stop, BlockPacer& pacer, SpeakerSinkExtras& extras);

}  // namespace tessel
