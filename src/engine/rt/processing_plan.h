// The processing plan of one output: a flat list of steps in topological order that, run once, produces one
// block of 1024 frames. Built by the planner on the audio thread, run by the output's sink thread. Every sample
// buffer a block touches is a FixedBuffer sized by the planner, so running a plan cannot grow one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/fixed_buffer.h"
#include "core/probes.h"
#include "core/realtime_log.h"
#include "core/sample_ring.h"
#include "dsp/fill_steering.h"
#include "dsp/resampler.h"
#include "engine/rt/block_pacer.h"
#include "engine/rt/compensation_delay.h"
#include "engine/rt/node_processor.h"
#include "engine/rt/staging_fifo.h"
#include "graph/channel_handle.h"
#include "streams/stream_consumer.h"

namespace tessel {

struct LevelMeterTap;  // effects/level_meter.h
class FlagCell;        // effects/param_cell.h

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedGain = std::shared_ptr<std::atomic<float>>;

inline SharedGain new_gain_cell(float value = 1.0f) { return std::make_shared<std::atomic<float>>(value); }

// The index and handle fields below are set when the plan is built (resolve_plan_indices, channel_named_outputs),
// so a block compares no names and parses no handles.
inline constexpr std::size_t MAIN_BUFFER = static_cast<std::size_t>(-1);  // an edge reads the main buffer
inline constexpr std::size_t NO_PORT = static_cast<std::size_t>(-1);      // a ring-sink input feeds no port
// A ring-sink input without a target handle: mixed into the ports as into one block of that many channels.
inline constexpr std::size_t ALL_PORTS = static_cast<std::size_t>(-2);

struct NamedOutput {
    std::string name;
    FixedBuffer buffer;
    // `name` as a channel handle: what a ring source or node copies into the buffer.
    std::optional<ChannelHandle> channels = std::nullopt;
};

struct StepInput {
    std::optional<std::string> source_handle;
    std::optional<std::string> target_handle;
    std::size_t source_step = 0;
    std::optional<CompensationDelay> delay;
    std::size_t source_output = MAIN_BUFFER;              // the source step's named output called `source_handle`
    std::optional<ChannelHandle> target = std::nullopt;  // `target_handle` as a channel handle (node inputs)
    std::size_t port = NO_PORT;  // the port called `target_handle`, or ALL_PORTS without one (ring-sink inputs)
};

struct OutputFeed {
    std::optional<ChannelHandle> target;
    std::optional<std::string> source_handle;
    std::size_t source_step = 0;
    std::optional<CompensationDelay> delay;
    std::size_t source_output = MAIN_BUFFER;  // the source step's named output called `source_handle`
};

// Reads a sample ring filled by another thread: a capture ring, or another output's tap ring (a cut).
struct RingSource {
    std::string label;
    std::string source_id;  // the input whose broadcast slot feeds the ring, or for a cut the node it reads
    bool cut = false;
    FixedBuffer pending;    // ring samples waiting to complete one resampler chunk
    FixedBuffer crossfade;  // the 32-frame tail used when frames are trimmed
    FixedBuffer converted;  // resampler output, or the direct copy
    FixedBuffer output;     // channels x 1024
    std::vector<NamedOutput> named_outputs;
    std::optional<ChunkResampler> resampler;
    std::shared_ptr<LevelMeterTap> meter;
    std::chrono::steady_clock::time_point last_read;
    SampleRingConsumer ring;
    StagingFifo fifo;
    SharedGain gain;
    SharedCounter xrun_samples, stalled_samples, trimmed_samples, consumed_samples, ring_level;
    std::size_t channels = 0;
    std::size_t trim_target = 0;  // samples one output block needs from the ring
    SharedFlag pause_flag;        // optional
    SharedCounter generation;     // optional
    std::uint64_t seen_generation = 0;
    std::uint32_t source_rate = 0;
    std::uint32_t output_rate = 0;
    bool trimming = false;
    bool online = false;
    // A device input read on another clock than its device's: steered (the resampler's ratio follows the ring's
    // fill) instead of trimmed, silent while it primes to the steering's target (at the start and after running
    // dry), and its ring left unfed until the first block reads it.
    std::optional<FillSteering> steering;
    std::shared_ptr<std::atomic<double>> read_speed;  // the steering's speed, for the probe
    bool priming = true;
    bool reading = false;          // the ring has been told that its reader drains it
    bool first_block = true;       // no block has run yet
    std::size_t lead_in = 0;       // output frames of silence before the primed block's first sample
    bool starved = false;          // the previous block ran dry
    double applied_relative = 1.0;  // the ratio factor the resampler was last given
    std::size_t level_after = 0;    // ring samples left after the previous block
    std::size_t largest_delivery = 0;  // the most frames the producer added between two blocks
    std::uint32_t empty_blocks = 0;  // blocks in a row that left the ring empty
    bool fills_ring = false;      // the producer hands over a ring's worth at once: a full ring is played
    // Set by the build when the output keeps reading the same ring (its slot on the input, or the feed of a
    // shared node): on adoption the source takes over the reading end of the replaced plan's source of the same
    // id instead of its own (unfed) ring.
    bool carry_reading = false;
    // Set on adoption in the replaced plan's source whose reading end went to the new plan's source of the same
    // id: while the output fades from the replaced plan, this source takes that one's block instead of reading.
    bool handed_on = false;
};

// The writing end of a ring through which a node's output feeds another output's plan (a cut there).
struct FeedTap {
    SampleRingProducer ring;
    std::string reader;  // the output that reads it
    // Set by the build when the feed goes on through the same ring: on adoption the tap takes over the writing
    // end of the replaced plan's tap of the same node and reader.
    bool carry = false;
};

// One effect node (analysis nodes and plug-ins included).
struct NodeStep {
    std::vector<NodeProcessorPtr> processors;
    std::vector<StepInput> inputs;
    std::vector<StepInput> sidechain_inputs;
    FixedBuffer buffer;  // channels x 1024: working buffer and default output
    FixedBuffer scratch;
    FixedBuffer sidechain_scratch;
    std::vector<NamedOutput> named_outputs;
    std::vector<FeedTap> taps;
    std::string node_id;  // set on the steps that feed other outputs
    std::optional<FixedBuffer> sidechain_buffer;
    std::shared_ptr<FlagCell> bypass;
    bool whole_buffer = false;
};

// Reads an incoming-stream entry (a speech stream, a LAN receiver, a WebRTC node) through its consumer: the pull
// fills `output`, and named output i is the consumer's selection i (the selections were given when it attached).
struct RemoteSource {
    StreamConsumerPtr consumer;
    FixedBuffer output;
    std::vector<NamedOutput> named_outputs;
};

// The delivery step of a network-sender or WebRTC output; always last.
struct RingSink {
    std::vector<StepInput> inputs;
    std::vector<NamedOutput> ports;  // "ch1" .. "ch<n>", 1024 samples each
    std::vector<SampleRingProducer> rings;
};

using PlanStep = std::variant<RingSource, NodeStep, RemoteSource, RingSink>;

struct ProcessingPlan {
    std::vector<PlanStep> steps;
    std::vector<OutputFeed> output_feeds;
    SharedCounter block_counter = new_shared_counter();
    std::shared_ptr<RealtimeLog> log = std::make_shared<RealtimeLog>();  // the block path's log lines
    std::uint64_t channels = 2;
    std::uint64_t latency_frames = 0;
    std::uint32_t sample_rate = 0;
    // How its sink thread runs this block (set before each one): a speaker filling its device's buffer runs
    // several back to back, without a delivery in between.
    SinkBlockRun block_run;
};

// A tap ring of a node that another output's plan computes, as the consuming plan reads it.
struct CutSource {
    std::string name;
    SampleRingConsumer ring;
    std::uint32_t sample_rate = 0;
    std::uint64_t channels = 0;
};

// How many channels an edge delivers from `source_step` (see the handle rules of the planner).
std::uint64_t edge_channel_count(const std::vector<PlanStep>& steps, const std::vector<std::uint64_t>& step_channels,
                                 std::size_t source_step, const std::optional<std::string>& source_handle);

// The buffer an edge reads from a step: the named output of that name when there is one, else the main buffer
// (empty for a ring sink).
const FixedBuffer& step_output_buffer(const PlanStep& step, const std::optional<std::string>& handle);

}  // namespace tessel
