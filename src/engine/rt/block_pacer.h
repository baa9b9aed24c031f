// When a sink thread may produce its next block: speakers follow their device, every other output the wall clock.
// Each sink thread owns one pacer; the stop flag is the audio thread's way to end the thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/worker_handle.h"

namespace tessel {

// How a sink thread runs the block its pacer just let through: `due` blocks back to back now, this one included,
// before the pacer waits again (a speaker whose device buffer is short of its target makes several at once), and
// whether these are the first blocks, which fill the device's buffer (`filling`: the blocks after them follow the
// device's period, which the first ones do not show).
struct SinkBlockRun {
    std::size_t due = 1;
    bool filling = false;
};

class BlockPacer {
public:
    virtual ~BlockPacer() = default;
    // Returns when the next block may be produced: true = produce it, false = the thread must stop.
    virtual bool wait_next_block(const std::atomic<bool>& stop) = 0;
    virtual std::uint32_t sample_rate() const = 0;
    // real-time: how the block just let through runs.
    virtual SinkBlockRun block_run() const { return {}; }
};

}  // namespace tessel
