// When a sink thread may produce its next block: speakers follow their device, every other output the wall clock.
// Each sink thread owns one pacer; the stop flag is the audio thread's way to end the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/worker_handle.h"

namespace tessel {

class BlockPacer {
public:
    virtual ~BlockPacer() = default;
    // Returns when the next block may be produced: true = produce it, false = the thread must stop.
    virtual bool wait_next_block(const std::atomic<bool>& stop) = 0;
    virtual std::uint32_t sample_rate() const = 0;
};

}  // namespace tessel
