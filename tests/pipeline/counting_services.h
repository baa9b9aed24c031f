// Production pipeline services with counters around them: plans built (and each plan's block counter), threads and
// input streams started, recorder starts per path. Every call goes on to the real services unchanged.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/engine_pipeline_services.h"

namespace tessel::test {

// Stands between the pipeline code and a real PipelineServices, noting selected calls before
// handing them on with the same arguments and returning the real result. Opening or spawning calls
// raise atomic counters, while plans are recognised from the output probes given to the watchdog
// and remembered in a list under the mutex. A test takes plans_so_far() before an edit, applies
// the edit, then passes that number to wait_plans_running() to wait for the new plans alone.
class CountingServices final : public PipelineServices {
public:
    explicit CountingServices(PipelineServices& inner) : inner_(inner) {}

    // These count attempts: each is raised before the real service is called, so a start that
    // fails is counted too.
    std::atomic<int> plans_built{0}, threads_started{0}, inputs_opened{0}, speakers_opened{0};
    // Guards recorder_starts and plan_blocks. Both are public, so code that reads them directly
    // while a pipeline may be changing must hold it.
    std::mutex mutex;
    std::map<std::string, int> recorder_starts;
    std::vector<SharedCounter> plan_blocks;  // the block counter of every plan built, oldest first

    // Waits (at most `timeout`) until every plan built since the first `since` has run a block, that is until the
    // sink threads have taken them; false on time-out.
    bool wait_plans_running(std::size_t since, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // With no plan at index `since` or later this stays true and the wait succeeds at
            // once. If 3 plans existed before an edit that built 2, `since` is 3 and entries 3 and
            // 4 must both be above zero.
            bool running = true;
            {
                // Held for one pass only, so a build can add its plans while this thread sleeps.
                std::lock_guard lock(mutex);
                for (std::size_t i = since; i < plan_blocks.size(); ++i) running = running && plan_blocks[i]->load() > 0;
            }
            if (running) return true;
            // Tested after the counters, so even a zero timeout gets one full look at them.
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::size_t plans_so_far() {
        std::lock_guard lock(mutex);
        return plan_blocks.size();
    }

    Expected<ResolvedInput::DeviceCapture, AudioError> resolve_microphone(const std::string& id) override {
        return inner_.resolve_microphone(id);
    }
    Expected<std::uint32_t, AudioError> default_output_mix_rate() override { return inner_.default_output_mix_rate(); }
    Expected<FileProbe, AudioError> probe_audio_file(const std::string& path) override { return inner_.probe_audio_file(path); }
    Expected<ResolvedSpeaker, AudioError> open_cue_output(const std::string& id) override { return inner_.open_cue_output(id); }
    RemoteStreamServices* remote_streams() override { return inner_.remote_streams(); }
    WebRtcSessionServices* webrtc_sessions() override { return inner_.webrtc_sessions(); }
    std::shared_ptr<BroadcastHandle> new_input_broadcast() override { return inner_.new_input_broadcast(); }
    bool has_free_slot(BroadcastHandle& b) override { return inner_.has_free_slot(b); }
    Expected<ConsumerSlot, AudioError> open_input_broadcast_slot(BroadcastHandle& b, SampleRingProducer w) override {
        return inner_.open_input_broadcast_slot(b, std::move(w));
    }
    AudioResult close_input_broadcast_slot(BroadcastHandle& b, std::uint64_t slot) override {
        return inner_.close_input_broadcast_slot(b, slot);
    }
    void drain_input_broadcast_queue(BroadcastHandle& b) override { inner_.drain_input_broadcast_queue(b); }
    Expected<OpenedInput, AudioError> open_input_stream(const std::string& id, const ResolvedInput& source,
                                                        std::shared_ptr<BroadcastHandle> b, PausedCell paused, LevelMeter meter,
                                                        const AppHandle& app) override {
        ++inputs_opened;
        return inner_.open_input_stream(id, source, std::move(b), std::move(paused), std::move(meter), app);
    }
    Expected<OpenedSpeaker, AudioError> open_speaker_stream(const std::string& id, const ResolvedSpeaker& device, ProcessingPlan plan,
                                                            LevelMeter meter, const AppHandle& app) override {
        // A speaker raises both counters, whereas an input stream raises only inputs_opened.
        ++speakers_opened;
        ++threads_started;
        return inner_.open_speaker_stream(id, device, std::move(plan), std::move(meter), app);
    }
    Expected<WorkerHandle, std::string> spawn_recorder_thread(RecorderStart start) override {
        ++threads_started;
        {
            std::lock_guard lock(mutex);
            // The path must be read before `start` is moved away below. A path's first start
            // creates its entry at zero, so two starts on one path leave 2.
            ++recorder_starts[start.path];
        }
        return inner_.spawn_recorder_thread(std::move(start));
    }
    Expected<SinkWorker, AudioError> open_netsender_output(ProcessingPlan plan) override {
        ++threads_started;
        return inner_.open_netsender_output(std::move(plan));
    }
    Expected<SinkWorker, AudioError> open_monitor_output(ProcessingPlan plan) override {
        ++threads_started;
        return inner_.open_monitor_output(std::move(plan));
    }
    std::optional<WorkerHandle> spawn_meter_tick_thread(const AppHandle& app, MeterReadouts readouts) override {
        ++threads_started;
        return inner_.spawn_meter_tick_thread(app, std::move(readouts));
    }
    // Every build hands the watchdog the probes of all running plans; a plan whose block counter is new was built
    // by that build, and is counted here.
    std::optional<WorkerHandle> spawn_watchdog_thread(std::vector<SourceProbe> s, std::vector<OutputProbe> o) override {
        // Raised on every call, even when the build brought no new plan.
        ++threads_started;
        {
            // Released before the real spawn, which therefore runs without this lock.
            std::lock_guard lock(mutex);
            for (const auto& output : o) {
                // Compares the counters' identity, not their values. With A and B listed, a build
                // handing over A and C skips A, appends C and raises plans_built by one.
                if (std::find(plan_blocks.begin(), plan_blocks.end(), output.block_counter) != plan_blocks.end()) continue;
                plan_blocks.push_back(output.block_counter);
                ++plans_built;
            }
        }
        return inner_.spawn_watchdog_thread(std::move(s), std::move(o));
    }
    void pause_audio_thread(std::chrono::nanoseconds d) override { inner_.pause_audio_thread(d); }

private:
    // Held by reference, so the real services must outlive this object.
    PipelineServices& inner_;
};

}  // namespace tessel::test
