// What the pipeline build asks of the world around it: device lookup and formats, file probing, the network and
// speech streams plans read, input broadcasts and streams, speaker streams, sink threads and the meter-tick and
// watchdog threads. The engine's own services call the real I/O code; tests substitute a deterministic double to
// observe the build. Planning is not part of it: the build runs the planner itself.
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
#include "engine/monitor/meter_tick.h"
#include "engine/pipeline_runtime.h"
#include "engine/rt/output_runtime.h"
#include "engine/rt/processing_plan.h"
#include "graph/recording_format.h"
#include "graph/runtime_graph.h"
#include "io/device/audio_host.h"
#include "io/file/probe_audio_file.h"
#include "streams/remote_stream_services.h"
#include "streams/webrtc_session_services.h"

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

// One consumer slot of an input broadcast, with the fed and dropped counters the plan's source probe shows.
struct ConsumerSlot {
    std::uint64_t id = 0;
    SharedCounter fed_samples, dropped_samples;
};

// A freshly opened speaker: the parts of its OutputRuntime that the I/O layer makes.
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

class PipelineServices {
public:
    virtual ~PipelineServices() = default;

    // Devices and files.
    virtual Expected<ResolvedInput::DeviceCapture, AudioError> resolve_microphone(const std::string& device_id) = 0;
    virtual Expected<std::uint32_t, AudioError> default_output_mix_rate() = 0;
    virtual Expected<FileProbe, AudioError> probe_audio_file(const std::string& path) = 0;
    virtual Expected<ResolvedSpeaker, AudioError> open_cue_output(const std::string& device_id) = 0;

    // The network and speech streams plans read, and the WebRTC sessions network outputs send to; null: none.
    virtual RemoteStreamServices* remote_streams() = 0;
    virtual WebRtcSessionServices* webrtc_sessions() = 0;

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
    virtual std::optional<WorkerHandle> spawn_meter_tick_thread(const AppHandle& app, MeterReadouts readouts) = 0;
    virtual std::optional<WorkerHandle> spawn_watchdog_thread(std::vector<SourceProbe> sources, std::vector<OutputProbe> outputs) = 0;

    // Blocks the audio thread while deferred slot releases settle.
    virtual void pause_audio_thread(std::chrono::nanoseconds duration) = 0;
};

}  // namespace tessel
