// The speaker sink thread's pacer: the device pacer of the speaker's render stream seen as a BlockPacer, so the
// speaker loop makes a block only when one more fits below the ring's target fill level.
#pragma once

#include <utility>

#include "engine/rt/block_pacer.h"
#include "io/speaker/speaker_device.h"

namespace tessel {

class DeviceBlockPacer final : public BlockPacer {
public:
    explicit DeviceBlockPacer(DevicePacer pacer) : pacer_(std::move(pacer)) {}
    // real-time: the device pacer only reads atomics and sleeps.
    bool wait_next_block(const std::atomic<bool>& stop) override { return pacer_.wait_device_room(stop); }
    std::uint32_t sample_rate() const override { return pacer_.sample_rate(); }
    SinkBlockRun block_run() const override { return {pacer_.blocks_due(), pacer_.filling()}; }

private:
    DevicePacer pacer_;
};

}  // namespace tessel
