// A deterministic double of the pipeline build's neighbours: device and file tables, no network or speech streams,
// 32-slot broadcasts, and sink threads that adopt handed-over plans between the blocks a test steps (the build plans
// with the real planner). Every open, close, start and stop is counted so tests can prove what a reconcile touched.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "effects/level_meter.h"
#include "engine/manual_pacer.h"
#include "engine/rt/output_runtime.h"
#include "engine/pipeline_build.h"
#include "engine/pipeline_services.h"
#include "engine/plan/planning_functions.h"

namespace tessel::test {

// The fake input broadcast: 32 consumer slots.
class FakeBroadcast : public BroadcastHandle {
public:
    std::array<bool, 32> in_use{};
    std::vector<std::uint64_t> closed;
    int drains = 0;
};

class FakeStream : public AudioStream {
public:
    FakeStream(std::atomic<int>& open_count, std::atomic<int>& total_opened) : open_(open_count) {
        ++open_;
        ++total_opened;
    }
    ~FakeStream() override { --open_; }
    Expected<void, DeviceError> play() override { return {}; }
    Expected<void, DeviceError> pause() override { return {}; }

private:
    std::atomic<int>& open_;
};

// A sink thread's view: like a real sink it takes over handed-over plans before each block, and it runs a block
// only when the test steps its pacer.
struct FakeSink {
    std::atomic<std::uint64_t> blocks{0};
    std::atomic<std::uint64_t> adopted{0};
    std::atomic<std::uint32_t> plan_rate{0};
    std::atomic<std::size_t> tap_writers{0};  // feed rings the current plan's node steps write
    ManualPacer pacer;
};

inline std::size_t count_tap_writers(const ProcessingPlan& plan) {
    std::size_t n = 0;
    for (const auto& step : plan.steps)
        if (const auto* node = std::get_if<NodeStep>(&step)) n += node->taps.size();
    return n;
}

class FakePipelineServices : public PipelineServices {
public:
    struct Device {
        std::uint32_t rate = 48000;
        std::uint16_t channels = 2;
    };
    std::map<std::string, Device> input_devices{{"Mic", {48000, 1}}, {"Mic44", {44100, 2}}};
    std::map<std::string, Device> output_devices{{"Speakers", {48000, 2}}, {"Headset", {44100, 2}}};
    std::map<std::string, FileProbe> files{{"/music/a.flac", {480000, 48000, 2}}};
    std::optional<std::uint32_t> mix_rate = 48000;
    std::optional<AudioError> fail_open_input;
    std::optional<AudioError> fail_speaker;

    // Counters and records.
    std::atomic<int> open_streams{0}, streams_opened{0};
    std::atomic<int> live_threads{0}, threads_started{0};
    std::atomic<int> meter_ticks_started{0}, watchdogs_started{0};
    std::atomic<int> plans_built{0};  // counted from the probes the watchdog is started with
    std::vector<SourceProbe> watched_sources;  // what the last watchdog started was given
    std::vector<OutputProbe> watched_outputs;
    std::set<SharedCounter> seen_block_counters;  // held, so that no later plan's counter reuses an address
    std::vector<std::chrono::nanoseconds> pauses;  // recorded, not slept: sinks run only the blocks a test steps
    std::map<std::string, int> recorder_starts;  // path -> times a recorder thread was started for it
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<FakeSink>> sinks;  // output id -> the sink thread's view
    std::map<std::string, std::thread::id> sink_thread_ids;
    std::vector<std::string> calls;

    void note(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }

    Expected<ResolvedInput::DeviceCapture, AudioError> resolve_microphone(const std::string& id) override {
        auto it = input_devices.find(id);
        if (it == input_devices.end()) return Unexpected(AudioError::device("device not found: " + id));
        return ResolvedInput::DeviceCapture{AudioDevice{DeviceKind::Input, id, id},
                                            DeviceConfig{StreamConfig{it->second.rate, it->second.channels, std::nullopt}, SampleFormat::F32}};
    }
    Expected<std::uint32_t, AudioError> default_output_mix_rate() override {
        if (!mix_rate) return Unexpected(AudioError::host("wasapi: no endpoint"));
        return *mix_rate;
    }
    Expected<FileProbe, AudioError> probe_audio_file(const std::string& path) override {
        auto it = files.find(path);
        if (it == files.end()) return Unexpected(AudioError::stream("open " + path + ": No such file or directory (os error 2)"));
        return it->second;
    }
    Expected<ResolvedSpeaker, AudioError> open_cue_output(const std::string& id) override {
        auto it = output_devices.find(id);
        if (it == output_devices.end()) return Unexpected(AudioError::device("device not found: " + id));
        return ResolvedSpeaker{AudioDevice{DeviceKind::Output, id, id},
                               DeviceConfig{StreamConfig{it->second.rate, it->second.channels, std::nullopt}, SampleFormat::F32}};
    }

    RemoteStreamServices* remote = nullptr;  // none: no network or speech streams
    RemoteStreamServices* remote_streams() override { return remote; }
    WebRtcSessionServices* webrtc_sessions() override { return nullptr; }

    std::shared_ptr<BroadcastHandle> new_input_broadcast() override { return std::make_shared<FakeBroadcast>(); }
    bool has_free_slot(BroadcastHandle& handle) override {
        auto& b = static_cast<FakeBroadcast&>(handle);
        return std::any_of(b.in_use.begin(), b.in_use.end(), [](bool used) { return !used; });
    }
    Expected<ConsumerSlot, AudioError> open_input_broadcast_slot(BroadcastHandle& handle, SampleRingProducer) override {
        auto& b = static_cast<FakeBroadcast&>(handle);
        for (std::uint64_t i = 0; i < b.in_use.size(); ++i) {
            if (b.in_use[i]) continue;
            b.in_use[i] = true;
            return ConsumerSlot{i, new_shared_counter(), new_shared_counter()};
        }
        return Unexpected(AudioError::validation("input broadcast slots exhausted"));
    }
    AudioResult close_input_broadcast_slot(BroadcastHandle& handle, std::uint64_t slot) override {
        auto& b = static_cast<FakeBroadcast&>(handle);
        note("close slot " + std::to_string(slot));
        b.in_use[slot] = false;
        b.closed.push_back(slot);
        return {};
    }
    void drain_input_broadcast_queue(BroadcastHandle& handle) override { ++static_cast<FakeBroadcast&>(handle).drains; }

    Expected<OpenedInput, AudioError> open_input_stream(const std::string& id, const ResolvedInput& source,
                                                        std::shared_ptr<BroadcastHandle>, PausedCell, LevelMeter,
                                                        const AppHandle&) override {
        note("open input " + id);
        if (fail_open_input) return Unexpected(*fail_open_input);
        OpenedInput opened;
        if (std::holds_alternative<ResolvedInput::DeviceCapture>(source.value)) {
            opened.kind = OpenedInput::Kind::DeviceCapture;
            opened.stream = std::make_unique<FakeStream>(open_streams, streams_opened);
        } else {
            opened.kind = std::holds_alternative<ResolvedInput::AudioFile>(source.value) ? OpenedInput::Kind::AudioFilePlayer
                                                                                         : OpenedInput::Kind::CaptureThread;
            opened.worker = idle_thread("input:" + id);
            opened.seek_target = std::make_shared<std::atomic<std::int64_t>>(0);
            opened.loop_enabled = std::make_shared<std::atomic<bool>>(false);
        }
        return opened;
    }

    Expected<OpenedSpeaker, AudioError> open_speaker_stream(const std::string& id, const ResolvedSpeaker& device,
                                                            ProcessingPlan plan, LevelMeter, const AppHandle&) override {
        note("open speaker " + id);
        if (fail_speaker) return Unexpected(*fail_speaker);
        auto [inbox, feed] = open_output_runtime(std::move(plan));
        OpenedSpeaker out;
        out.stream = std::make_unique<FakeStream>(open_streams, streams_opened);
        LIVE_SPEAKER_STREAMS.fetch_add(1);
        out.worker = sink_thread(id, "speaker:" + std::to_string(device.config.config.sample_rate), std::move(inbox));
        out.feed = std::move(feed);
        out.stream_failed = std::make_shared<std::atomic<bool>>(false);
        out.probe.target_frames = std::make_shared<std::atomic<std::int64_t>>(3072);
        return out;
    }
    Expected<WorkerHandle, std::string> spawn_recorder_thread(RecorderStart start) override {
        note("open recorder " + start.output_id);
        {
            std::lock_guard lock(mutex);
            ++recorder_starts[start.path];
        }
        return sink_thread(start.output_id, "recorder:" + start.path, std::move(start.inbox), start.stop);
    }
    Expected<SinkWorker, AudioError> open_netsender_output(ProcessingPlan plan) override {
        return sink_worker("net", "netsender", std::move(plan));
    }
    Expected<SinkWorker, AudioError> open_monitor_output(ProcessingPlan plan) override {
        note("open monitor");
        return sink_worker(std::string(MONITOR_OUTPUT_ID), "monitor", std::move(plan));
    }

    std::optional<WorkerHandle> spawn_meter_tick_thread(const AppHandle& app, MeterReadouts) override {
        ++meter_ticks_started;
        auto handle = spawn_worker("meter-tick", new_stop_flag(), [this, app](std::atomic<bool>& stop) {
            ++live_threads;
            while (!stop.load()) {
                app.emit("audio://meter", nlohmann::json::object());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            --live_threads;
        });
        return std::move(*handle);
    }
    // The watchdog is handed every running plan's probes; a plan it has not seen before was built by this build.
    std::optional<WorkerHandle> spawn_watchdog_thread(std::vector<SourceProbe> sources, std::vector<OutputProbe> outputs) override {
        ++watchdogs_started;
        for (const auto& output : outputs)
            if (seen_block_counters.insert(output.block_counter).second) ++plans_built;
        watched_sources = std::move(sources);
        watched_outputs = std::move(outputs);
        return idle_thread("xrun-tick");
    }
    void pause_audio_thread(std::chrono::nanoseconds d) override { pauses.push_back(d); }

    std::shared_ptr<FakeSink> sink(const std::string& id) {
        std::lock_guard lock(mutex);
        auto it = sinks.find(id);
        return it == sinks.end() ? nullptr : it->second;
    }
    std::thread::id sink_thread_id(const std::string& id) {
        std::lock_guard lock(mutex);
        return sink_thread_ids.count(id) ? sink_thread_ids[id] : std::thread::id();
    }
    // Runs `blocks` blocks of the output's sink thread and waits until it is back at its pacer, so the plans it
    // took over in between are in place. False when there is no such sink or it does not get there within 10 s.
    bool step_blocks(const std::string& id, std::uint64_t blocks) {
        auto view = sink(id);
        return view && view->pacer.step(blocks);
    }

private:
    WorkerHandle idle_thread(std::string name) {
        ++threads_started;
        auto handle = spawn_worker(std::move(name), new_stop_flag(), [this](std::atomic<bool>& stop) {
            ++live_threads;
            while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --live_threads;
        });
        return std::move(*handle);
    }

    // The sink is known by its id as soon as it is opened (a re-opened output's new sink replaces the old one).
    WorkerHandle sink_thread(const std::string& id, std::string name, PlanInbox inbox, StopFlag stop = new_stop_flag()) {
        ++threads_started;
        auto view = std::make_shared<FakeSink>();
        view->plan_rate = inbox.plan.sample_rate;
        view->tap_writers = count_tap_writers(inbox.plan);
        {
            std::lock_guard lock(mutex);
            sinks[id] = view;
        }
        auto handle = spawn_worker(std::move(name), stop, [this, id, view, inbox = std::move(inbox)](std::atomic<bool>& flag) mutable {
            ++live_threads;
            for (;;) {
                const auto* before = inbox.plan.block_counter.get();
                adopt_new_plans(inbox);
                if (inbox.plan.block_counter.get() != before) ++view->adopted;
                view->plan_rate = inbox.plan.sample_rate;
                view->tap_writers = count_tap_writers(inbox.plan);
                if (!view->pacer.wait_next_block(flag)) break;
                ++view->blocks;
            }
            {
                std::lock_guard lock(mutex);
                if (sinks[id] == view) {
                    sinks.erase(id);
                    sink_thread_ids.erase(id);
                }
            }
            --live_threads;
        });
        {
            std::lock_guard lock(mutex);
            if (auto found = sinks.find(id); found != sinks.end() && found->second == view)
                sink_thread_ids[id] = handle->thread.get_id();
        }
        return std::move(*handle);
    }

    Expected<SinkWorker, AudioError> sink_worker(const std::string& id, std::string name, ProcessingPlan plan) {
        auto [inbox, feed] = open_output_runtime(std::move(plan));
        StopFlag stop = new_stop_flag();
        WorkerHandle worker = sink_thread(id, std::move(name), std::move(inbox), stop);
        return SinkWorker{std::move(worker.stop), std::move(worker.thread), std::move(feed)};
    }
};

}  // namespace tessel::test
