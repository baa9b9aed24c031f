// Raising a sink thread to real-time audio scheduling while it runs, and lowering it again.
// Called by the speaker, monitor and network-sender thread bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessel {

class RealtimeBroker;

// The thread's scheduling before promotion, restored by demotion.
struct RealtimeHandle {
    int previous_policy = 0;
    int previous_priority = 0;
};

// Tries SCHED_FIFO, then `broker` when there is one. Logs "worker thread promoted to real-time" or, when both
// refuse, the warning "real-time promotion failed, running at normal priority" and returns nothing.
std::optional<RealtimeHandle> promote_to_realtime(std::string_view worker, std::uint32_t sample_rate,
                                                  RealtimeBroker* broker);
void demote_from_realtime(const std::optional<RealtimeHandle>& handle);

}  // namespace tessel
