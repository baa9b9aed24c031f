// What the pipeline build asks of its neighbours: device lookup and formats, file probing, output planning, input
// broadcasts and streams, speaker streams, sink threads and the meter-tick and watchdog threads. The engine's own
// services call the real I/O and planning code; tests substitute a deterministic double to observe the build.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/app_handle.h"
#include "core/audio_error.h"
#include "core/audio_result.h"
#include "core/expected.h"
#include "core/probes.h"
#include "core/sample_ring.h"
#include "effects/effect_handle_registry.h"
#include "engine/rt/output_runtime.h"
#include "engine/pipeline_runtime.h"
#include "engine/rt/processing_plan.h"
#include "graph/recording_format.h"
#include "graph/runtime_graph.h"
#include "io/device/audio_host.h"
#include "io/file/probe_audio_file.h"

namespace tessel {

// What was found for one device-backed input that is not open yet.
struct ResolvedInput {
    struct DeviceCapture {
        AudioDevice device;
        DeviceConfig config;
    };
    struct SystemAudio {
        bool exclude_current_app = true;
        std::uint32_t sample_rate = 48000;  // the default playback device's mix rate
    };
    struct AppAudio {
        std::string bundle_id;
    };
    struct AudioFile {
        std::string path;
        FileProbe probe;
    };
    std::variant<DeviceCapture, SystemAudio, AppAudio, AudioFile> value;
};

// A speaker's output device with its default output configuration.
struct ResolvedSpeaker {
    AudioDevice device;
    DeviceConfig config;
};

// The writing end of a capture ring whose reading end a plan's capture source keeps.
struct CaptureBinding {
    std::string input_id;
    SampleRingProducer writer;
};

// One consumer slot of an input broadcast, with the fed and dropped counters the plan's source probe shows.
struct ConsumerSlot {
    std::uint64_t id = 0;
    SharedCounter fed_samples, dropped_samples;
};

// Everything the planner is given for one output (or the monitor, without an output id).
struct OutputPlanRequest {
    std::optional<std::string> output_id;
    std::uint32_t sample_rate = 48000;
    bool offload = true;  // false for file recordings: heavy effects run inline
    const RuntimeGraph* graph = nullptr;
    const std::unordered_map<std::string, std::uint32_t>* input_rates = nullptr;
    const std::unordered_map<std::string, std::uint32_t>* input_channels = nullptr;
    NodeState* node_state = nullptr;
    PluginHost* plugin_host = nullptr;  // the running pipeline's; null: plug-in nodes fail to load
    const std::unordered_map<std::string, VolumeCell>* volume_cells = nullptr;
    const std::unordered_map<std::string, PausedCell>* paused_cells = nullptr;
    const std::unordered_map<std::string, SeekCounter>* seek_counters = nullptr;
    const std::unordered_map<std::string, LevelMeter>* level_meter_cells = nullptr;
    std::unordered_map<std::string, CutSource> shared_feeds;  // node id -> feed from the owner's plan
};

// What planning one output produces.
struct PlannedOutput {
    ProcessingPlan plan;
    std::vector<std::pair<std::string, EffectParamHandles>> effect_controls;
    std::vector<std::pair<std::string, FlagCellPtr>> shared_cells;
    std::vector<std::pair<std::string, LevelMeter>> level_meters;
    std::vector<std::pair<std::string, std::shared_ptr<LoudnessCells>>> loudness_meters;
    std::vector<std::pair<std::string, ParamCellPtr>> gain_reduction_cells;
    std::vector<std::pair<std::string, std::shared_ptr<ScopeTap>>> scope_taps;
    std::vector<SourceProbe> plan_sources;
    OutputProbe plan_output;
    std::unordered_map<std::string, std::pair<std::size_t, std::uint64_t>> steps;  // node id -> (step, channels)
};

// A freshly opened speaker: the parts of a SpeakerOutput that the I/O layer makes.
struct OpenedSpeaker {
    std::unique_ptr<AudioStream> stream;
    WorkerHandle worker;  // the "speaker:<rate>" sink thread
    PlanFeed feed;
    std::shared_ptr<std::atomic<bool>> stream_failed;
    SpeakerDeviceCounters probe;
};

// What a recorder thread is started with.
struct RecorderStart {
    AppHandle app;
    PlanInbox inbox;
    std::string output_id;
    std::string path;
    RecordingFormat format;
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 48000;
    StopFlag stop;
    bool allow_overwrite = false;  // the recorder may replace an existing file
};

// The meter cells the meter-tick thread reads, as lists copied from the runtime's maps.
struct MeterTickLists {
    std::vector<std::pair<std::string, LevelMeter>> level_meters;
    std::vector<std::pair<std::string, std::shared_ptr<LoudnessCells>>> loudness_meters;
    std::vector<std::pair<std::string, ParamCellPtr>> gain_reduction_cells;
    std::vector<std::pair<std::string, std::shared_ptr<ScopeTap>>> scope_taps;
};

class PipelineServices {
public:
    virtual ~PipelineServices() = default;

    // Devices and files.
    virtual Expected<ResolvedInput::DeviceCapture, AudioError> resolve_microphone(const std::string& device_id) = 0;
    virtual Expected<std::uint32_t, AudioError> default_output_mix_rate() = 0;
    virtual Expected<FileProbe, AudioError> probe_audio_file(const std::string& path) = 0;
    virtual Expected<ResolvedSpeaker, AudioError> open_cue_output(const std::string& device_id) = 0;

    // Planning: fills `captures` with the capture bindings of the plan it builds.
    virtual Expected<PlannedOutput, AudioError> plan_output_dag(OutputPlanRequest& request, std::vector<CaptureBinding>& captures) = 0;

    // Input broadcasts and streams.
    virtual std::shared_ptr<BroadcastHandle> new_input_broadcast() = 0;
    virtual bool has_free_slot(BroadcastHandle& broadcast) = 0;
    virtual Expected<ConsumerSlot, AudioError> open_input_broadcast_slot(BroadcastHandle& broadcast, SampleRingProducer writer) = 0;
    virtual AudioResult close_input_broadcast_slot(BroadcastHandle& broadcast, std::uint64_t slot) = 0;
    virtual void drain_input_broadcast_queue(BroadcastHandle& broadcast) = 0;
    virtual Expected<OpenedInput, AudioError> open_input_stream(const std::string& input_id, const ResolvedInput& source,
                                                                std::shared_ptr<BroadcastHandle> broadcast, PausedCell paused,
                                                                LevelMeter level_meter, const AppHandle& app) = 0;

    // Outputs and their sink threads.
    virtual Expected<OpenedSpeaker, AudioError> open_speaker_stream(const std::string& output_id, const ResolvedSpeaker& device,
                                                                    ProcessingPlan plan, LevelMeter level_meter,
                                                                    const AppHandle& app) = 0;
    // The thread "recorder:<path>" at normal priority; the operating system's text when it cannot start.
    virtual Expected<WorkerHandle, std::string> spawn_recorder_thread(RecorderStart start) = 0;
    virtual Expected<SinkWorker, AudioError> open_netsender_output(ProcessingPlan plan) = 0;
    virtual Expected<SinkWorker, AudioError> open_monitor_output(ProcessingPlan plan) = 0;

    // The pipeline's meter-tick and watchdog threads; none when they cannot start.
    virtual std::optional<WorkerHandle> spawn_meter_tick_thread(const AppHandle& app, MeterTickLists lists) = 0;
    virtual std::optional<WorkerHandle> spawn_watchdog_thread(std::vector<SourceProbe> sources, std::vector<OutputProbe> outputs) = 0;

    // Blocks the audio thread while deferred slot releases settle.
    virtual void pause_audio_thread(std::chrono::nanoseconds duration) = 0;
};

}  // namespace tessel
