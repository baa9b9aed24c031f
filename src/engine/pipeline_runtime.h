// Everything a running pipeline holds: open inputs, outputs with their sink threads, processing-node state, the
// shared cells other threads read, the meter-tick and watchdog threads, and the graph it was last built from.
// Owned and touched only by the audio thread; other threads see it only through the shared cells it hands out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/probes.h"
#include "effects/effect_handle_registry.h"
#include "engine/rt/output_runtime.h"
#include "engine/plan/plan_signature.h"
#include "engine/worker_handle.h"
#include "graph/runtime_graph.h"
#include "io/device/audio_host.h"

namespace tessel {

class PluginHost;

// The engine's handle on an input broadcast (the I/O layer's sharing of one capture stream among the plans that
// read an input); the pipeline services create it and are the only ones to look inside.
class BroadcastHandle {
public:
    virtual ~BroadcastHandle() = default;
};

using VolumeCell = std::shared_ptr<std::atomic<float>>;
using PausedCell = std::shared_ptr<std::atomic<bool>>;
using SeekCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
using LevelMeter = std::shared_ptr<LevelMeterTap>;

// What open_input_stream started for one input, as the runtime keeps and releases it.
struct OpenedInput {
    enum class Kind : std::uint8_t { DeviceCapture = 0, CaptureThread = 1, AudioFilePlayer = 2 };
    Kind kind = Kind::DeviceCapture;
    std::unique_ptr<AudioStream> stream;  // device capture only; none while a failed input waits for its device
    std::shared_ptr<std::atomic<bool>> failed;  // device capture only: set by the stream's error callback
    WorkerHandle worker;                  // capture thread and file player
    std::shared_ptr<std::atomic<std::int64_t>> seek_target;  // file player: the frame to seek to
    std::shared_ptr<std::atomic<bool>> loop_enabled;         // file player: whether playback loops
};

// A shared node's output as one output's plan computes it and another's reads it (through a tap and a cut).
struct SharedFeed {
    std::string owner;
    std::string node;
    std::string reader;
    std::uint64_t channels = 0;
    bool operator==(const SharedFeed&) const = default;
};

// Who reads an open broadcast slot, and the slot's feed counters: what a re-planned output needs to keep it.
struct SlotReader {
    std::string output_id;
    SharedCounter fed_samples, dropped_samples;
};

struct InputRuntime {
    OpenedInput source;
    std::shared_ptr<BroadcastHandle> broadcast;
    std::unordered_map<std::string, std::vector<std::uint64_t>> consumers;  // output id -> broadcast slot ids
    std::unordered_map<std::uint64_t, SlotReader> slot_readers;            // by slot id, rewritten when reused
    VolumeCell volume;
    PausedCell paused;          // audio files only
    SeekCounter seek_counter;   // audio files only
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    bool lost_reported = false;  // a failed device input whose readers were told they record silence

    InputRuntime() = default;
    InputRuntime(InputRuntime&&) noexcept = default;
    InputRuntime& operator=(InputRuntime&&) noexcept;
    ~InputRuntime();  // released in teardown order: pause, close or stop, then the shared parts
};

// The kinds of output a pipeline runs; the pipeline build has one small opener per kind. A WebRTC send role's sink
// thread is a network sender's ("netsender"), but it is its own kind: a plan is handed over only within a kind.
enum class OutputKind : std::uint8_t { Speaker = 0, Recorder = 1, NetSender = 2, Monitor = 3, WebRtcSend = 4 };

// One running output of any kind: its sink thread, the feed that hands it new plans, the signature it was planned
// from and its rate (0 for the monitor). A speaker also holds its device stream and the stream's counters.
struct OutputRuntime {
    OutputKind kind = OutputKind::Recorder;
    PlanSignature signature;
    WorkerHandle worker;
    PlanFeed feed;
    std::uint32_t sample_rate = 0;
    // Speakers only.
    std::unique_ptr<AudioStream> stream;
    LevelMeter level_meter;
    std::shared_ptr<std::atomic<bool>> stream_failed;
    SpeakerDeviceCounters probe;  // requested, read, callbacks, target_frames, latency
    std::uint64_t plan_latency_frames = 0;

    OutputRuntime() = default;
    OutputRuntime(OutputRuntime&&) noexcept = default;
    OutputRuntime& operator=(OutputRuntime&&) noexcept;
    ~OutputRuntime();  // a speaker's stream is paused and closed first; then the sink thread is stopped and joined
};

struct PipelineRuntime {
    std::vector<SourceProbe> plan_sources;
    std::vector<OutputProbe> plan_outputs;
    std::vector<std::pair<std::string, std::uint64_t>> pending_slot_releases;  // (input id, slot)
    std::vector<SharedFeed> feeds;  // the feeds of shared nodes the running plans write and read
    std::optional<RuntimeGraph> graph;
    std::unordered_map<std::string, InputRuntime> inputs;
    std::unordered_map<std::string, OutputRuntime> outputs;  // by output id; the monitor under MONITOR_OUTPUT_ID
    // The planned nodes' live cells by node id (controls, bypass flags, read-outs, plug-in rings), written by the
    // planner and kept across re-plans so a node keeps its cells; recorded_plugins: instances to unload.
    EffectHandleRegistry effects;
    std::unordered_map<std::string, LevelMeter> level_meters;  // nodes, inputs and speakers
    std::optional<WorkerHandle> meter_thread;
    std::optional<WorkerHandle> watchdog_thread;
    // Where plug-in nodes load and unload; null: they fail to load. Outlives the runtime.
    PluginHost* plugin_host = nullptr;
};

std::unique_ptr<PipelineRuntime> new_pipeline_runtime(PluginHost* plugin_host = nullptr);

// The stored signature of a running output, or none; a speaker whose stream has failed counts as absent.
const PlanSignature* find_output_runtime(const PipelineRuntime& runtime, std::string_view id);

// The running output of that id and kind, or none.
const OutputRuntime* find_output(const PipelineRuntime& runtime, std::string_view id, OutputKind kind);
// How many outputs of a kind run.
std::size_t count_outputs(const PipelineRuntime& runtime, OutputKind kind);

}  // namespace tessel
