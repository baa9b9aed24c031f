// Tests of pipeline teardown: the order in which threads stop and streams pause and close, the pause warnings,
// the live speaker-stream count, and that a half-built runtime releases exactly what it holds.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/health_counters.h"
#include "core/log.h"
#include "engine/pipeline_runtime.h"
#include "engine/teardown.h"
#include "platform/virtual/virtual_audio_host.h"
#include "support/eventually.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;

// Collects events from several threads in one sequence, so that a test can prove "this happened
// before that" by comparing positions. The mutex guards both writing and searching, because
// workers poll the log while others add to it.
struct EventLog {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    // Gives the position of the first matching event, or -1 if it has not been logged. The tests
    // read >= 0 as "has happened" and -1 as "not yet".
    std::ptrdiff_t index(const std::string& e) {
        std::lock_guard lock(mutex);
        auto it = std::find(events.begin(), events.end(), e);
        return it == events.end() ? -1 : it - events.begin();
    }
};

class FakeStream : public AudioStream {
public:
    // The stream keeps a reference to the log and writes to it even from its destructor, so the
    // log must outlive it. The tests declare the log before the runtime that ends up owning the
    // stream.
    FakeStream(EventLog& log, std::string name, bool fail_pause = false) : log_(log), name_(std::move(name)), fail_(fail_pause) {}
    ~FakeStream() override { log_.add(name_ + " closed"); }
    Expected<void, DeviceError> play() override { return {}; }
    Expected<void, DeviceError> pause() override {
        log_.add(name_ + " paused");
        if (fail_) return Unexpected(DeviceError{"device unplugged", 0x88890004});
        return {};
    }

private:
    EventLog& log_;
    std::string name_;
    bool fail_;
};

// A worker that notes when it saw its flag; after the flag it waits (up to 10 s) until every worker named in
// `outlives` has seen its own flag, so "flagged together" is shown by order, not by how soon threads wake.
WorkerHandle worker(EventLog& log, std::string name, std::vector<std::string> outlives = {}) {
    // The name and the list are copied into the thread's function because they are locals of this
    // call. The log is captured by reference and must live until the worker is joined.
    auto handle = spawn_worker(name, new_stop_flag(), [&log, name, outlives](std::atomic<bool>& stop) {
        while (!stop.load()) std::this_thread::sleep_for(1ms);
        // Logged before the wait below, so that two workers waiting for each other would both get
        // past it.
        log.add(name + " saw stop");
        // The limit turns a wrong stop order into a failed expectation instead of a test that
        // hangs.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (const auto& other : outlives)
            while (log.index(other + " saw stop") < 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
        log.add(name + " ended");
    });
    return std::move(*handle);
}

TEST(Teardown, StopsEverythingInOrder) {
    log::set_console(false);
    EventLog ev;
    // The counter is global to the process, so the test compares with its starting value and not
    // with zero.
    const auto live_before = LIVE_SPEAKER_STREAMS.load();
    auto rt = new_pipeline_runtime();
    rt->watchdog_thread = worker(ev, "watchdog");
    rt->meter_thread = worker(ev, "meter");
    OutputRuntime spk;
    spk.kind = OutputKind::Speaker;
    spk.stream = std::make_unique<FakeStream>(ev, "speaker stream");
    spk.worker = worker(ev, "speaker");
    // The stream is placed in the runtime by hand, so the test also does the counting that goes
    // with a live speaker stream. Teardown is expected to take it back.
    LIVE_SPEAKER_STREAMS.fetch_add(1);
    rt->outputs.emplace("spk", std::move(spk));
    OutputRuntime rec;
    rec.kind = OutputKind::Recorder;
    rec.worker = worker(ev, "recorder", {"netsender", "monitor"});
    rt->outputs.emplace("rec", std::move(rec));
    OutputRuntime net;
    net.kind = OutputKind::NetSender;
    net.worker = worker(ev, "netsender");
    rt->outputs.emplace("net", std::move(net));
    OutputRuntime monitor;
    monitor.kind = OutputKind::Monitor;
    monitor.worker = worker(ev, "monitor");
    rt->outputs.emplace("__monitor__", std::move(monitor));
    InputRuntime mic;
    mic.source.kind = OpenedInput::Kind::DeviceCapture;
    mic.source.stream = std::make_unique<FakeStream>(ev, "mic stream");
    rt->inputs.emplace("mic", std::move(mic));
    InputRuntime file;
    file.source.kind = OpenedInput::Kind::AudioFilePlayer;
    file.source.worker = worker(ev, "file player");
    rt->inputs.emplace("file", std::move(file));
    rt->graph = RuntimeGraph{};

    // The log must begin with "watchdog saw stop" at 0 and "watchdog ended" at 1. Position 1 for
    // the second event therefore proves that nothing else was touched before the watchdog was
    // joined.
    stop_pipeline_runtime(*rt);

    // The watchdog first; each speaker paused, closed, joined.
    EXPECT_EQ(ev.index("watchdog ended"), 1);
    EXPECT_LT(ev.index("watchdog ended"), ev.index("speaker stream paused"));
    EXPECT_LT(ev.index("speaker stream paused"), ev.index("speaker stream closed"));
    // The stream is destroyed while the speaker's worker is still running; only then is that
    // worker flagged.
    EXPECT_LT(ev.index("speaker stream closed"), ev.index("speaker saw stop"));
    // Recorder, network sender and monitor are flagged together: the others see their flag before the
    // recorder, which waits for them, has ended (flagged and joined one by one, the recorder would end first).
    EXPECT_LT(ev.index("netsender saw stop"), ev.index("recorder ended"));
    // If the monitor were flagged only after the recorder was joined, the recorder would wait out
    // its 10 s and log its end first, and this comparison would fail.
    EXPECT_LT(ev.index("monitor saw stop"), ev.index("recorder ended"));
    // Meter tick after all outputs, inputs last; the file player is not paused, the mic stream is.
    EXPECT_LT(ev.index("monitor ended"), ev.index("meter saw stop"));
    EXPECT_LT(ev.index("meter ended"), ev.index("mic stream paused"));
    EXPECT_LT(ev.index("mic stream paused"), ev.index("mic stream closed"));
    EXPECT_GT(ev.index("file player ended"), ev.index("meter ended"));

    EXPECT_EQ(LIVE_SPEAKER_STREAMS.load(), live_before);
    EXPECT_TRUE(rt->outputs.empty() && rt->inputs.empty());
    // Both handles are emptied after the join, so a later teardown finds no thread to stop.
    EXPECT_FALSE(rt->meter_thread || rt->watchdog_thread);
    EXPECT_TRUE(rt->graph.has_value());  // the applied graph survives a stop
    // The runtime has already been stopped, so this also covers a teardown that finds no threads
    // or streams left.
    teardown_pipeline(std::move(rt));
}

TEST(Teardown, AFailedPauseIsAWarningAndTheReleaseGoesOn) {
    log::set_console(false);
    log::set_filter("info");
    // Old entries are dropped, so a matching warning can only come from the teardown below.
    log::clear_logs();
    auto host = std::make_shared<VirtualAudioHost>();
    VirtualAudioHost::Device speakers;
    speakers.kind = DeviceKind::Output;
    speakers.id = "out";
    speakers.name = "Speakers";
    host->add_device(speakers);
    VirtualAudioHost::Device mic_device;
    mic_device.kind = DeviceKind::Input;
    mic_device.id = "in";
    mic_device.name = "Mic";
    host->add_device(mic_device);
    const auto live_before = LIVE_SPEAKER_STREAMS.load();

    auto rt = new_pipeline_runtime();
    auto devices_out = host->devices(DeviceKind::Output);
    auto devices_in = host->devices(DeviceKind::Input);
    auto out = host->build_output_stream(devices_out->front(), StreamConfig{}, SampleFormat::F32,
                                         make_output_callbacks([](OutputBuffer&) {}, [](const DeviceError&) {}));
    auto in = host->build_input_stream(devices_in->front(), StreamConfig{}, SampleFormat::F32,
                                       make_input_callbacks([](const InputBuffer&) {}, [](const DeviceError&) {}));
    // Both results are dereferenced below, which is only valid when the streams were built.
    ASSERT_TRUE(out && in);
    OutputRuntime spk;
    spk.kind = OutputKind::Speaker;
    spk.stream = std::move(*out);
    LIVE_SPEAKER_STREAMS.fetch_add(1);
    rt->outputs.emplace("spk", std::move(spk));
    InputRuntime mic;
    mic.source.stream = std::move(*in);
    rt->inputs.emplace("mic", std::move(mic));
    EXPECT_EQ(host->open_streams(), 2u);

    // Arms a single failure. Outputs are released before inputs, so it is the speaker's pause that
    // meets it, and the microphone's pause goes through.
    host->fail_next_pause(DeviceError{"device unplugged", 0});
    teardown_pipeline(std::move(rt));

    EXPECT_EQ(host->open_streams(), 0u);
    EXPECT_EQ(LIVE_SPEAKER_STREAMS.load(), live_before);
    bool warned = false;
    // The whole log is searched, since teardown may write other entries. Level, target and text
    // must match in the same entry, and the error's message is appended to the text as `error=`.
    for (const auto& e : log::get_logs())
        warned |= e.level == log::Level::Warn && e.target == "qova_tessel_lib::audio::pipeline::output::windows" &&
                  e.message == "failed to pause speaker stream on teardown error=device unplugged";
    EXPECT_TRUE(warned);
}

TEST(Teardown, AThreadThatEndedByAnExceptionIsJoinedQuietly) {
    // Shared ownership keeps the flag alive for as long as either the test or the thread's
    // function holds it.
    auto throwing = std::make_shared<std::atomic<bool>>(false);
    auto handle = spawn_worker("thrower", new_stop_flag(), [throwing](std::atomic<bool>&) {
        throwing->store(true);
        // An exception that leaves a thread's function ends the whole process, so this test can
        // only go on if the worker wrapper catches it.
        throw std::runtime_error("boom");
    });
    ASSERT_TRUE(handle.has_value());
    ASSERT_TRUE(test::eventually([&] { return throwing->load(); }));  // the body runs before the join
    stop_and_join_worker(*handle);
    // After the join the handle holds neither a running thread nor a stop flag.
    EXPECT_FALSE(handle->thread.joinable());
    EXPECT_EQ(handle->stop, nullptr);
}

TEST(Teardown, AHalfBuiltRuntimeReleasesWhatItHoldsAndSkipsAbsentThreads) {
    EventLog ev;
    auto rt = new_pipeline_runtime();
    OutputRuntime rec;
    rec.worker = worker(ev, "recorder");
    rt->outputs.emplace("rec", std::move(rec));
    // Only one output exists: there is no watchdog, meter thread, input or graph. The recorder's
    // end is logged before this call returns, which shows that the thread was joined and not just
    // flagged.
    discard_failed_start(std::move(rt));
    EXPECT_GE(ev.index("recorder ended"), 0);
}

TEST(Teardown, ReplacingAnOutputStopsAndJoinsTheOldThread) {
    EventLog ev;
    PipelineRuntime rt;
    OutputRuntime first;
    first.worker = worker(ev, "first");
    rt.outputs.emplace("rec", std::move(first));
    OutputRuntime second;
    second.worker = worker(ev, "second");
    // The key exists, so this is a move assignment onto a runtime whose worker is still running.
    // The assignment itself must stop and join that worker; otherwise "first ended" might not be
    // logged on the next line.
    rt.outputs["rec"] = std::move(second);
    EXPECT_GE(ev.index("first ended"), 0);
    // The replacement's own flag must stay untouched by the stop of the old worker.
    EXPECT_EQ(ev.index("second saw stop"), -1);
    stop_pipeline_runtime(rt);
    EXPECT_GE(ev.index("second ended"), 0);
}

}  // namespace
}  // namespace tessel
