// Fan-out of one input's samples to every plan that reads it. The producer side (device callback, capture or
// file-reader thread) owns the InputBridge; the audio thread attaches and detaches consumers through the
// InputBroadcast. Neither side locks; detached consumers come back to the audio thread to be released.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "core/audio_error.h"
#include "core/audio_result.h"
#include "core/expected.h"
#include "core/probes.h"
#include "core/sample_ring.h"
#include "core/spsc_queue.h"

namespace tessel {

inline constexpr std::size_t INPUT_BROADCAST_SLOTS = 32;
inline constexpr std::size_t BROADCAST_QUEUE_CAPACITY = 128;

// One attached consumer as the producer holds it; fed and dropped are the consumer probe's feed counters.
struct BroadcastSlot {
    SampleRingProducer ring;
    SharedCounter fed;
    SharedCounter dropped;
};

struct BroadcastCommand {
    enum class Kind : std::uint8_t { Add, Remove };
    Kind kind = Kind::Add;
    std::size_t index = 0;
    BroadcastSlot slot;  // Add only
};

// Producer side.
struct InputBridge {
    std::array<std::optional<BroadcastSlot>, INPUT_BROADCAST_SLOTS> slots;
    SpscConsumer<BroadcastCommand> commands;
    SpscProducer<BroadcastSlot> retired;
};

// Audio-thread side.
struct InputBroadcast {
    std::array<bool, INPUT_BROADCAST_SLOTS> used{};
    SpscProducer<BroadcastCommand> commands;
    SpscConsumer<BroadcastSlot> retired;
};

struct OpenedSlot {
    std::size_t index = 0;
    SharedCounter fed;
    SharedCounter dropped;
};

std::pair<InputBroadcast, InputBridge> new_input_bridge();

// Queues an Add at the lowest free index. Fails with Validation "input broadcast slots exhausted" or
// Stream "input broadcast cmd queue full"; the ring is released on failure.
Expected<OpenedSlot, AudioError> open_input_broadcast_slot(InputBroadcast& broadcast, SampleRingProducer ring);

// Queues a Remove; an index not in use (or 32 and above) succeeds without queuing anything.
AudioResult close_input_broadcast_slot(InputBroadcast& broadcast, std::size_t index);

// Releases every retired slot on the audio thread.
void drain_input_broadcast_queue(InputBroadcast& broadcast);

// real-time: applies every queued command in order; replaced and removed slots go to the retire queue
// (released here only when that queue is full).
void apply_input_bridge_commands(InputBridge& bridge);

// real-time: applies commands, then writes the block into every attached ring that its reader drains, in whole
// frames of `channels` samples (a mono microphone's odd-length fragment goes in whole); what does not fit one ring
// is counted in its dropped counter and CAPTURE_RING_OVERRUN_SAMPLES. A ring whose reader has not started reading
// yet is left alone. One that gathers (a steered reader whose first block is still to come) is fed, the largest
// delivery noted, and what does not fit it is not counted.
void push_input_bridge(InputBridge& bridge, std::span<const float> samples, std::size_t channels = 2);

// File-reader push: waits (in poll-interval sleeps) for room instead of losing samples, until stop or pause. A
// ring more than half full without room for the block belongs to a reader that stopped reading: it loses the
// block (its dropped counter and CAPTURE_RING_OVERRUN_SAMPLES), and the others get it without waiting for it.
void push_input_bridge_blocking(InputBridge& bridge, std::span<const float> samples, const std::atomic<bool>& stop,
                                const std::atomic<bool>& pause, std::chrono::nanoseconds poll_interval);

// Applies commands, then the smallest number of samples queued in a ring whose consumer still exists (the file
// reader keeps the reader that is furthest ahead fed; one that stalls no longer sets the pace of the others);
// nothing when no consumer is attached.
std::optional<std::size_t> input_bridge_backlog(InputBridge& bridge);
// The same with the largest number queued: what the reader furthest behind has still to play.
std::optional<std::size_t> input_bridge_unplayed(InputBridge& bridge);

}  // namespace tessel
