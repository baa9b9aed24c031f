// Input broadcast and bridge: 32 slots, a 128-entry command queue to the producer and a 128-entry retire queue
// back. The producer allocates nothing and frees only when the retire queue overflows.
#include "io/input_broadcast.h"

#include <algorithm>
#include <thread>

#include "core/health_counters.h"

namespace tessel {

std::pair<InputBroadcast, InputBridge> new_input_bridge() {
    auto [cmd_prod, cmd_cons] = new_spsc_queue<BroadcastCommand>(BROADCAST_QUEUE_CAPACITY);
    auto [ret_prod, ret_cons] = new_spsc_queue<BroadcastSlot>(BROADCAST_QUEUE_CAPACITY);
    InputBroadcast broadcast;
    broadcast.commands = std::move(cmd_prod);
    broadcast.retired = std::move(ret_cons);
    InputBridge bridge;
    bridge.commands = std::move(cmd_cons);
    bridge.retired = std::move(ret_prod);
    return {std::move(broadcast), std::move(bridge)};
}

Expected<OpenedSlot, AudioError> open_input_broadcast_slot(InputBroadcast& broadcast, SampleRingProducer ring) {
    std::size_t index = 0;
    while (index < INPUT_BROADCAST_SLOTS && broadcast.used[index]) ++index;
    if (index == INPUT_BROADCAST_SLOTS) return Unexpected(AudioError::validation("input broadcast slots exhausted"));
    OpenedSlot opened{index, new_shared_counter(), new_shared_counter()};
    BroadcastCommand cmd{BroadcastCommand::Kind::Add, index, BroadcastSlot{std::move(ring), opened.fed, opened.dropped}};
    if (!broadcast.commands.try_push(cmd)) return Unexpected(AudioError::stream("input broadcast cmd queue full"));
    broadcast.used[index] = true;
    return opened;
}

AudioResult close_input_broadcast_slot(InputBroadcast& broadcast, std::size_t index) {
    if (index >= INPUT_BROADCAST_SLOTS || !broadcast.used[index]) return {};
    if (!broadcast.commands.try_push(BroadcastCommand{BroadcastCommand::Kind::Remove, index, {}}))
        return AudioError::stream("input broadcast cmd queue full");
    broadcast.used[index] = false;
    return {};
}

void drain_input_broadcast_queue(InputBroadcast& broadcast) {
    while (broadcast.retired.try_pop()) {
    }
}

namespace {
// real-time: hands a slot back to the audio thread; releases it here only when the retire queue is full.
void retire(InputBridge& bridge, std::optional<BroadcastSlot>& slot) {
    if (!slot) return;
    bridge.retired.try_push(*slot);
    slot.reset();
}
}  // namespace

// real-time: at most one pass over the queued commands.
void apply_input_bridge_commands(InputBridge& bridge) {
    while (auto cmd = bridge.commands.try_pop()) {
        if (cmd->index >= INPUT_BROADCAST_SLOTS) continue;
        auto& slot = bridge.slots[cmd->index];
        retire(bridge, slot);
        if (cmd->kind == BroadcastCommand::Kind::Add) slot.emplace(std::move(cmd->slot));
    }
}

// real-time: no allocation, no lock, never waits.
void push_input_bridge(InputBridge& bridge, std::span<const float> samples, std::size_t channels) {
    apply_input_bridge_commands(bridge);
    const std::size_t n = samples.size();
    const std::size_t frame = std::max<std::size_t>(channels, 1);
    for (auto& slot : bridge.slots) {
        // A plan that is gone (its recorder could not start, or ended) reads no more until the slot is closed, and
        // one whose first block is still to come reads nothing yet.
        if (!slot || !slot->ring.consumer_reading()) continue;
        std::size_t fits = std::min(slot->ring.free_space(), n);
        fits -= fits % frame;
        const std::size_t written = fits ? slot->ring.write(samples.data(), fits) : 0;
        slot->fed->fetch_add(written, std::memory_order_relaxed);
        if (slot->ring.consumer_gathering()) slot->ring.note_gathered(written);
        // A reader that gathers before its first block loses nothing it would have heard (it starts on one
        // unbroken stretch, from what comes after a ring it finds full).
        if (written < n && !slot->ring.consumer_gathering()) {
            pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES.fetch_add(n - written, std::memory_order_relaxed);
            slot->dropped->fetch_add(n - written, std::memory_order_relaxed);
        }
    }
}

void push_input_bridge_blocking(InputBridge& bridge, std::span<const float> samples, const std::atomic<bool>& stop,
                                const std::atomic<bool>& pause, std::chrono::nanoseconds poll_interval) {
    apply_input_bridge_commands(bridge);
    const std::size_t n = samples.size();
    if (n == 0) return;
    for (std::size_t i = 0; i < INPUT_BROADCAST_SLOTS; ++i) {
        std::size_t written = 0;
        bool stalled = false;
        if (auto& slot = bridge.slots[i]; slot && slot->ring.consumer_alive()) {
            // The reader pace keeps the readers that keep up far below half a ring: one whose ring is past half
            // and has no room for the block has stopped reading (its device stalled or died). It loses the block
            // instead of holding back the others.
            stalled = slot->ring.free_space() < n && slot->ring.queued() > slot->ring.capacity() / 2;
        }
        for (; !stalled;) {
            if (stop.load(std::memory_order_acquire) || pause.load(std::memory_order_acquire)) return;
            auto& slot = bridge.slots[i];
            if (!slot || !slot->ring.consumer_alive()) break;
            const std::size_t free = slot->ring.free_space();
            if (free == 0) {
                std::this_thread::sleep_for(poll_interval);
                apply_input_bridge_commands(bridge);
                continue;
            }
            written += slot->ring.write(samples.data() + written, std::min(n - written, free));
            if (written >= n) break;
        }
        if (auto& slot = bridge.slots[i]) {
            slot->fed->fetch_add(written, std::memory_order_relaxed);
            if (stalled) {
                slot->dropped->fetch_add(n, std::memory_order_relaxed);
                pipeline_health.CAPTURE_RING_OVERRUN_SAMPLES.fetch_add(n, std::memory_order_relaxed);
            }
        }
    }
}

namespace {

// The smallest or the largest number of samples queued for an attached consumer.
template <typename Pick>
std::optional<std::size_t> queued_for_consumers(InputBridge& bridge, Pick pick) {
    apply_input_bridge_commands(bridge);
    std::optional<std::size_t> picked;
    for (auto& slot : bridge.slots) {
        if (!slot || !slot->ring.consumer_alive()) continue;
        const std::size_t queued = slot->ring.queued();
        picked = picked ? pick(*picked, queued) : queued;
    }
    return picked;
}

}  // namespace

std::optional<std::size_t> input_bridge_backlog(InputBridge& bridge) {
    return queued_for_consumers(bridge, [](std::size_t a, std::size_t b) { return std::min(a, b); });
}

std::optional<std::size_t> input_bridge_unplayed(InputBridge& bridge) {
    return queued_for_consumers(bridge, [](std::size_t a, std::size_t b) { return std::max(a, b); });
}

}  // namespace tessel
