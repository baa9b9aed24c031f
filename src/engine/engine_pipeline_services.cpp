// The production pipeline services: each call goes to the real device, planning, input and sink code.
#include "engine/engine_pipeline_services.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/health_counters.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "effects/level_meter.h"
#include "engine/rt/device_block_pacer.h"
#include "engine/monitor/meter_tick.h"
#include "engine/rt/plan_recorder_source.h"
#include "engine/rt/sink_workers.h"
#include "engine/rt/wall_clock_pacer.h"
#include "engine/monitor/watchdog.h"
#include "io/capture/capture_thread.h"
#include "io/device/device_input_stream.h"
#include "io/device/find_device.h"
#include "io/file/audio_file_reader.h"
#include "io/input_broadcast.h"
#include "io/recorder/recorder_sink.h"
#include "io/speaker/speaker_device.h"

namespace tessel {

namespace {

// Both halves of an input's broadcast. A capture thread or file player takes the bridge; a device stream shares it
// while it lives, so a failed device input's next stream pushes into the same consumers.
class IoBroadcast final : public BroadcastHandle {
public:
    // Creates the two connected halves together. The bridge goes into a shared pointer so that its
    // use count can show whether a device stream still holds it, which open_input_stream checks
    // before it hands the bridge out again.
    IoBroadcast() {
        auto [audio_side, bridge] = new_input_bridge();
        broadcast = std::move(audio_side);
        this->bridge = std::make_shared<InputBridge>(std::move(bridge));
    }
    InputBroadcast broadcast;
    std::shared_ptr<InputBridge> bridge;  // none once a thread took it; shared with the device stream using it
};

// The cast is unchecked: the handle must come from new_input_broadcast of this class, because
// another BroadcastHandle type here would be undefined behaviour.
IoBroadcast& io_broadcast(BroadcastHandle& handle) { return static_cast<IoBroadcast&>(handle); }

WorkerHandle worker_of(CaptureThreadHandle capture) {
    WorkerHandle worker{std::move(capture.stop), std::move(capture.thread)};
    return worker;
}

}  // namespace

// The host and the broker are shared, while the network and speech services are kept as plain
// pointers and must outlive this object.
EnginePipelineServices::EnginePipelineServices(std::shared_ptr<AudioHost> host, RemoteStreamServices* remote,
                                               WebRtcSessionServices* webrtc,
                                               std::shared_ptr<RealtimeBroker> broker)
    : host_(std::move(host)), remote_(remote), webrtc_(webrtc), broker_(std::move(broker)) {}

// Looks the device up first and then asks for its default configuration, handing on the first
// error. Device recovery overwrites the returned rate and channel count with those the input was
// first opened with, so the plans reading it stay valid.
Expected<ResolvedInput::DeviceCapture, AudioError> EnginePipelineServices::resolve_microphone(const std::string& device_id) {
    auto device = find_device(*host_, DeviceKind::Input, device_id);
    if (!device) return Unexpected(std::move(device).error());
    auto config = default_device_config(*host_, *device, device_id);
    if (!config) return Unexpected(std::move(config).error());
    return ResolvedInput::DeviceCapture{std::move(*device), *config};
}

// Asks the host afresh on each call, so a changed default device is picked up; host errors are
// turned into AudioError on the way out.
Expected<std::uint32_t, AudioError> EnginePipelineServices::default_output_mix_rate() {
    auto device = host_->default_device(DeviceKind::Output);
    if (!device) return Unexpected(wasapi_host_error(device.error()));
    auto config = host_->default_config(*device);
    if (!config) return Unexpected(wasapi_host_error(config.error()));
    return config->config.sample_rate;
}

Expected<FileProbe, AudioError> EnginePipelineServices::probe_audio_file(const std::string& path) {
    // The namespace qualifier matters in these forwarding methods: the bare name would find the
    // member itself and not the free function.
    return tessel::probe_audio_file(path);
}

// Graph application and device recovery also call this just for its success or failure, to learn
// whether a failed speaker's device can be found again, and drop the result.
Expected<ResolvedSpeaker, AudioError> EnginePipelineServices::open_cue_output(const std::string& device_id) {
    auto spec = tessel::open_cue_output(*host_, device_id);
    if (!spec) return Unexpected(std::move(spec).error());
    return ResolvedSpeaker{std::move(spec->device), spec->config};
}

std::shared_ptr<BroadcastHandle> EnginePipelineServices::new_input_broadcast() { return std::make_shared<IoBroadcast>(); }

bool EnginePipelineServices::has_free_slot(BroadcastHandle& handle) {
    const auto& used = io_broadcast(handle).broadcast.used;
    // One unused entry is enough; when every entry is in use the answer is false.
    return std::any_of(used.begin(), used.end(), [](bool in_use) { return !in_use; });
}

Expected<ConsumerSlot, AudioError> EnginePipelineServices::open_input_broadcast_slot(BroadcastHandle& handle,
                                                                                     SampleRingProducer writer) {
    auto slot = tessel::open_input_broadcast_slot(io_broadcast(handle).broadcast, std::move(writer));
    if (!slot) return Unexpected(std::move(slot).error());
    // The index is the slot's identity from here on: the runtime keeps it per consumer and gives
    // it back to close_input_broadcast_slot.
    return ConsumerSlot{slot->index, std::move(slot->fed), std::move(slot->dropped)};
}

AudioResult EnginePipelineServices::close_input_broadcast_slot(BroadcastHandle& handle, std::uint64_t slot) {
    return tessel::close_input_broadcast_slot(io_broadcast(handle).broadcast, static_cast<std::size_t>(slot));
}

void EnginePipelineServices::drain_input_broadcast_queue(BroadcastHandle& handle) {
    tessel::drain_input_broadcast_queue(io_broadcast(handle).broadcast);
}

// Opens the source and connects it to the producing half of the broadcast. A device stream shares
// the bridge and can be followed by another stream, whereas capture threads and file readers take
// it for good. The result's kind tells the rest of the engine which fields are filled: stream and
// failed for a device, worker for a thread, and also the seek and loop cells for a file.
Expected<OpenedInput, AudioError> EnginePipelineServices::open_input_stream(const std::string& input_id,
                                                                            const ResolvedInput& source,
                                                                            std::shared_ptr<BroadcastHandle> broadcast,
                                                                            PausedCell paused, LevelMeter level_meter,
                                                                            const AppHandle& app) {
    auto& io = io_broadcast(*broadcast);
    // A bridge still shared belongs to a device stream that is not released yet: two producers would push into it.
    if (!io.bridge || io.bridge.use_count() > 1) return Unexpected(AudioError::validation("input runtime missing for " + input_id));
    OpenedInput opened;

    if (const auto* mic = std::get_if<ResolvedInput::DeviceCapture>(&source.value)) {
        // Without a level meter this stays empty, and the stream is opened with no metering
        // callback.
        InputMeter meter;
        if (level_meter)
            meter = [tap = std::move(level_meter)](std::span<const float> block, std::size_t channels) {
                meter_block(*tap, block.data(), block.size(), channels);
            };
        // One cell with two holders: the stream's error context gets a copy, and the opened input
        // keeps the other, which device recovery reads to find failed microphones.
        auto failed = std::make_shared<std::atomic<bool>>(false);
        auto stream = open_device_input_stream(*host_, mic->device, mic->config, io.bridge, std::move(meter),
                                               InputErrorContext{app, input_id, failed});
        if (!stream) return Unexpected(std::move(stream).error());
        opened.kind = OpenedInput::Kind::DeviceCapture;
        opened.stream = std::move(*stream);
        opened.failed = std::move(failed);
        return opened;
    }
    // From here the bridge belongs to the thread being started. The handle is emptied at once, so
    // a second open on this broadcast ends in the validation error above, even when the start
    // below fails.
    InputBridge bridge = std::move(*io.bridge);
    io.bridge.reset();
    if (const auto* system = std::get_if<ResolvedInput::SystemAudio>(&source.value)) {
        auto capture = open_system_audio_capture(host_, system->sample_rate, system->exclude_current_app, std::move(bridge));
        if (!capture) return Unexpected(std::move(capture).error());
        opened.kind = OpenedInput::Kind::CaptureThread;
        opened.worker = worker_of(std::move(*capture));
        return opened;
    }
    if (const auto* application = std::get_if<ResolvedInput::AppAudio>(&source.value)) {
        // Application capture is always asked for at 48000 Hz, while system capture uses the rate
        // carried by the resolved source.
        auto capture = open_app_audio_capture(host_, 48000, application->bundle_id, std::move(bridge));
        if (!capture) return Unexpected(std::move(capture).error());
        opened.kind = OpenedInput::Kind::CaptureThread;
        opened.worker = worker_of(std::move(*capture));
        return opened;
    }
    const auto& file = std::get<ResolvedInput::AudioFile>(source.value);
    // The reader always gets a cell. When the caller passed none, it is a fresh one that starts as
    // not paused and that the caller has no handle to.
    if (!paused) paused = std::make_shared<std::atomic<bool>>(false);
    auto reader = spawn_audio_file_reader(app, input_id, file.path, std::move(bridge), false, std::move(paused));
    if (!reader) return Unexpected(std::move(reader).error());
    opened.kind = OpenedInput::Kind::AudioFilePlayer;
    opened.worker = WorkerHandle{std::move(reader->stop), std::move(reader->thread)};
    // These are the reader's own cells, so a later seek or loop command reaches the running thread
    // without a restart.
    opened.seek_target = std::move(reader->seek_frame);
    opened.loop_enabled = std::move(reader->looping);
    return opened;
}

// Opens the device first, then splits the plan into an inbox for the sink thread and a feed for
// the audio thread, and starts the thread that fills the device. The feed goes back to the caller,
// so later changes can reach the sink without reopening the stream.
Expected<OpenedSpeaker, AudioError> EnginePipelineServices::open_speaker_stream(const std::string& output_id,
                                                                                const ResolvedSpeaker& device,
                                                                                ProcessingPlan plan, LevelMeter level_meter,
                                                                                const AppHandle& app) {
    // The plan's latency must be read here, because the plan is moved away a few lines below.
    auto opened = open_speaker_device(*host_, output_id, OutputDeviceSpec{device.device, device.config},
                                      plan.latency_frames, app);
    if (!opened) return Unexpected(std::move(opened).error());
    SpeakerDevice& speaker = *opened;

    // The thread and the returned worker handle hold the same flag, which is how the owner asks
    // the sink to end before joining it.
    StopFlag stop = new_stop_flag();
    auto [inbox, feed] = open_output_runtime(std::move(plan));
    auto pacer = std::make_unique<DeviceBlockPacer>(DevicePacer(speaker.queued_frames, speaker.target_frames, speaker.sample_rate));
    // The producer is moved, leaving the sink thread as the sole writer to the device ring. The
    // queued-frames cell is copied, since the pacer reads it as well.
    SpeakerSinkExtras extras{std::move(level_meter), speaker.channels, std::move(speaker.producer), speaker.queued_frames};
    std::thread thread;
    // Starting a thread can throw when the system has no resources left. The device stream is
    // already open by then, so it is paused before the error is returned.
    try {
        // The broker is captured as a plain pointer, so the worker has to be joined before this
        // object's broker goes away.
        thread = spawn_named("speaker:" + std::to_string(speaker.sample_rate),
                             [inbox = std::move(inbox), stop, pacer = std::move(pacer), extras = std::move(extras),
                              broker = broker_.get()]() mutable {
                                 run_speaker_sink(std::move(inbox), std::move(stop), std::move(pacer), std::move(extras),
                                                  broker);
                             });
    } catch (const std::system_error& error) {
        pause_speaker_stream_on_teardown(*speaker.stream);
        return Unexpected(AudioError::stream(std::string("spawn speaker worker: ") + error.what()));
    }

    OpenedSpeaker out;
    out.stream = std::move(speaker.stream);
    out.worker = WorkerHandle{std::move(stop), std::move(thread)};
    out.feed = std::move(feed);
    out.stream_failed = std::move(speaker.stream_failed);
    out.probe = SpeakerDeviceCounters{speaker.requested_samples, speaker.read_samples, speaker.callbacks,
                                      speaker.target_frames, speaker.latency_frames};
    // Counted last, so an open that failed at the device or at the thread start does not raise the
    // number of live streams.
    LIVE_SPEAKER_STREAMS.fetch_add(1);
    return out;
}

Expected<WorkerHandle, std::string> EnginePipelineServices::spawn_recorder_thread(RecorderStart start) {
    // The arguments are copied out of the start record, because its path and stop flag are still
    // needed below; just the inbox is moved.
    RecorderSinkArgs args{start.app, start.path, start.output_id, start.sample_rate, start.channels, start.format,
                          start.allow_overwrite};
    auto pacer = std::make_unique<WallClockPacer>(start.sample_rate, RECORDER_LAG_PERIODS);
    // The source gets the same stop flag as the worker, so a single request ends both the wait for
    // audio and the thread. The thread's callable owns the source and keeps it alive for the whole
    // recording.
    auto source = std::make_shared<PlanRecorderSource>(std::move(start.inbox), start.stop, std::move(pacer));
    return spawn_worker("recorder:" + start.path, start.stop, [args = std::move(args), source](std::atomic<bool>&) mutable {
        run_recorder_sink(std::move(args), *source);
    });
}

Expected<SinkWorker, AudioError> EnginePipelineServices::open_netsender_output(ProcessingPlan plan) {
    // The sink is paced by the system clock, as no device sets the tempo here; the broker pointer
    // may be null.
    return tessel::open_netsender_output(std::move(plan), system_pacer_clock(), broker_.get());
}

Expected<SinkWorker, AudioError> EnginePipelineServices::open_monitor_output(ProcessingPlan plan) {
    return tessel::open_monitor_output(std::move(plan), system_pacer_clock(), broker_.get());
}

// A failed start is logged and becomes an empty result, not an error, so it cannot make the
// pipeline build fail.
std::optional<WorkerHandle> EnginePipelineServices::spawn_meter_tick_thread(const AppHandle& app, MeterReadouts readouts) {
    auto worker = tessel::spawn_meter_tick_thread(app, std::move(readouts));
    if (!worker) {
        // The pipeline runs on without meter events.
        log::warn(WATCHDOG_LOG_TARGET, "meter-tick thread could not start", {log::field("error", worker.error())});
        return std::nullopt;
    }
    return std::move(*worker);
}

std::optional<WorkerHandle> EnginePipelineServices::spawn_watchdog_thread(std::vector<SourceProbe> sources,
                                                                          std::vector<OutputProbe> outputs) {
    // The probe lists are moved into the thread and fixed from then on, which is why a changed
    // graph stops this worker.
    auto worker = tessel::spawn_watchdog_thread(std::move(sources), std::move(outputs));
    if (!worker) {
        // The pipeline runs on without xrun counts and stall warnings.
        log::warn(WATCHDOG_LOG_TARGET, "watchdog thread could not start", {log::field("error", worker.error())});
        return std::nullopt;
    }
    return std::move(*worker);
}

// Blocks the calling thread for at least the given time; keeping the wait behind the services
// interface lets another implementation replace it.
void EnginePipelineServices::pause_audio_thread(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace tessel
