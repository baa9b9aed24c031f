// The writer side of the parameter ring: one change per call, published by the slot's release store.
// Called by the plug-in host's push_param_change on the audio thread.
#include "plugins/param_ring.h"

namespace tessel {

void ParamRing::push(std::uint32_t param_id, double value) {
    std::lock_guard lock(writers_);
    const std::uint64_t n = write_counter_.load(std::memory_order_relaxed);
    Slot& slot = slots_[n & MASK];
    slot.sequence.store(-1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    slot.param_id.store(param_id, std::memory_order_relaxed);
    slot.value.store(value, std::memory_order_relaxed);
    slot.sequence.store(static_cast<std::int64_t>(n), std::memory_order_release);
    write_counter_.store(n + 1, std::memory_order_release);
}

}  // namespace tessel
