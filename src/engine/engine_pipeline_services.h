// The pipeline build's neighbours as the application runs them: devices through the given audio host, the
// network and speech streams, input broadcasts, microphone, loopback and file inputs, speaker streams
// with their paced sink threads, recorder, monitor and network-sender threads, and the meter-tick and watchdog.
// Made once at start-up by the application context and handed to pipeline_ops; the audio thread is its only caller.
#pragma once

#include <memory>

#include "core/realtime_broker.h"
#include "engine/pipeline_services.h"
#include "streams/remote_stream_services.h"
#include "streams/webrtc_session_services.h"

namespace tessel {

class EnginePipelineServices final : public PipelineServices {
public:
    // `remote` and `webrtc` may be null: plans then read no network or speech stream and start no sender.
    // `broker` may be null: sink threads then ask for real-time scheduling directly only.
    explicit EnginePipelineServices(std::shared_ptr<AudioHost> host, RemoteStreamServices* remote = nullptr,
                                    WebRtcSessionServices* webrtc = nullptr,
                                    std::shared_ptr<RealtimeBroker> broker = nullptr);

    Expected<ResolvedInput::DeviceCapture, AudioError> resolve_microphone(const std::string& device_id) override;
    Expected<std::uint32_t, AudioError> default_output_mix_rate() override;
    Expected<FileProbe, AudioError> probe_audio_file(const std::string& path) override;
    Expected<ResolvedSpeaker, AudioError> open_cue_output(const std::string& device_id) override;

    RemoteStreamServices* remote_streams() override { return remote_; }
    WebRtcSessionServices* webrtc_sessions() override { return webrtc_; }

    std::shared_ptr<BroadcastHandle> new_input_broadcast() override;
    bool has_free_slot(BroadcastHandle& broadcast) override;
    Expected<ConsumerSlot, AudioError> open_input_broadcast_slot(BroadcastHandle& broadcast, SampleRingProducer writer) override;
    AudioResult close_input_broadcast_slot(BroadcastHandle& broadcast, std::uint64_t slot) override;
    void drain_input_broadcast_queue(BroadcastHandle& broadcast) override;
    Expected<OpenedInput, AudioError> open_input_stream(const std::string& input_id, const ResolvedInput& source,
                                                        std::shared_ptr<BroadcastHandle> broadcast, PausedCell paused,
                                                        LevelMeter level_meter, const AppHandle& app) override;

    Expected<OpenedSpeaker, AudioError> open_speaker_stream(const std::string& output_id, const ResolvedSpeaker& device,
                                                            ProcessingPlan plan, LevelMeter level_meter,
                                                            const AppHandle& app) override;
    Expected<WorkerHandle, std::string> spawn_recorder_thread(RecorderStart start) override;
    Expected<SinkWorker, AudioError> open_netsender_output(ProcessingPlan plan) override;
    Expected<SinkWorker, AudioError> open_monitor_output(ProcessingPlan plan) override;

    std::optional<WorkerHandle> spawn_meter_tick_thread(const AppHandle& app, MeterReadouts readouts) override;
    std::optional<WorkerHandle> spawn_watchdog_thread(std::vector<SourceProbe> sources,
                                                      std::vector<OutputProbe> outputs) override;

    void pause_audio_thread(std::chrono::nanoseconds duration) override;

private:
    std::shared_ptr<AudioHost> host_;
    RemoteStreamServices* remote_;
    WebRtcSessionServices* webrtc_;
    std::shared_ptr<RealtimeBroker> broker_;
};

}  // namespace tessel
