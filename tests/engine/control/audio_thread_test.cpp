// Tests of the audio thread's handler table, its log lines and the requester's waiting rules.
// The pipeline steps are replaced by recording fakes so the thread's own behaviour is observed exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/log.h"
#include "engine/control/audio_request.h"
#include "engine/control/audio_thread.h"
#include "engine/pipeline_runtime.h"
#include "engine/graph_builder.h"
#include "support/eventually.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;

// Drives the audio thread through its command channel with a fake pipeline behind it, and checks
// replies, counters and log lines. A helper in the fixture wraps a command and a reply sender,
// queues them and blocks until the thread answers. The thread then runs the lambdas from ops(),
// which bump counters, return preset errors or fill the runtime. Those lambdas hold a raw pointer
// to this object, so it must outlive the thread, and settings changed after ops() still take
// effect. The two error fields are plain optionals: set them before sending the command that reads
// them.
struct FakeSteps {
    std::atomic<int> applies{0}, reconciles{0}, effect_updates{0}, recoveries{0};
    std::atomic<int> apply_delay_ms{0};
    std::optional<AudioError> apply_error;
    std::optional<AudioError> reconcile_error;
    std::shared_ptr<std::atomic<float>> volume = std::make_shared<std::atomic<float>>(1.0f);

    PipelineOps ops() {
        return PipelineOps{
            .apply_runtime_graph =
                [this](PipelineRuntime& runtime, const RuntimeGraph& graph, AppHandle) -> AudioResult {
                    // Counted before the error check, so a failing build is counted too; a start
                    // refused by the thread itself is not.
                    ++applies;
                    // Sleeps on the audio thread, so commands sent meanwhile stay queued. The
                    // timeout and ordering tests rely on this.
                    std::this_thread::sleep_for(std::chrono::milliseconds(apply_delay_ms.load()));
                    if (apply_error) return *apply_error;
                    InputRuntime mic;
                    // Copies the shared pointer, so the use count rises from 1 to 2 while the
                    // runtime holds this input. Tests read a count of 1 as proof that the runtime
                    // let go of it.
                    mic.volume = volume;
                    runtime.inputs.emplace("mic", std::move(mic));
                    runtime.graph = graph;
                    return {};
                },
            .reconcile_running_pipeline = [this](PipelineRuntime&, const GraphSpec&, AppHandle) -> AudioResult {
                ++reconciles;
                if (reconcile_error) return *reconcile_error;
                return {};
            },
            .apply_effect_params = [this](PipelineRuntime&, const std::string&, const EffectUpdate&) { ++effect_updates; },
            .plugin_host = nullptr,
            .pipeline_ended = nullptr,
            .recover_devices = [this](PipelineRuntime& runtime, const AppHandle&) {
                // Counts only if the runtime passed in holds the input that the fake build added,
                // which shows the look is made on the running runtime and not on an empty one.
                if (runtime.inputs.contains("mic")) ++recoveries;
            },
            .recovery_period = 5ms,
        };
    }
};

class AudioThreadTest : public ::testing::Test {
protected:
    // The log store is shared by the whole process, so lines from an earlier test would satisfy
    // logged() here unless cleared. The trace filter lets lines of all levels through.
    void SetUp() override {
        log::set_console(false);
        log::set_filter("trace");
        log::clear_logs();
    }
    // The sender must go first: the thread ends when its last sender is gone, so joining before
    // that would wait forever. The joinable check covers tests that never started the thread or
    // joined it themselves.
    void TearDown() override {
        sender = AudioCommandSender();
        if (thread.joinable()) thread.join();
    }
    // The local tx dies on return, which leaves the fixture's sender as the only one; resetting
    // that one is then enough to end the thread.
    void start_thread() {
        auto [tx, rx] = make_command_channel<AudioCommand>();
        sender = tx;
        thread = std::thread([rx = std::move(rx), ops = steps.ops()]() mutable { run_audio_thread(std::move(rx), ops); });
    }
    AudioResult start(std::string id = "p1") {
        return call_audio_thread_result(sender, [&](ReplySender<AudioResult> r) {
            return AudioCommand{AudioCommand::Start{AppHandle(), id, RuntimeGraph{}, std::move(r)}};
        });
    }
    AudioResult stop() {
        return call_audio_thread_result(sender, [](ReplySender<AudioResult> r) { return AudioCommand{AudioCommand::Stop{std::move(r)}}; });
    }
    AudioResult reconcile() {
        return call_audio_thread_result(sender, [](ReplySender<AudioResult> r) {
            return AudioCommand{AudioCommand::Reconcile{AppHandle(), GraphSpec{}, std::move(r)}};
        });
    }
    // The question takes its place in the same queue as the commands, so the answer reflects all
    // that was sent before it.
    bool is_running() {
        return *call_audio_thread<bool>(sender, [](ReplySender<bool> r) { return AudioCommand{AudioCommand::IsRunning{std::move(r)}}; });
    }
    std::optional<std::string> active_id() {
        return *call_audio_thread<std::optional<std::string>>(
            sender, [](auto r) { return AudioCommand{AudioCommand::ActivePipelineId{std::move(r)}}; });
    }
    std::uint32_t latency() {
        return *call_audio_thread<std::uint32_t>(sender, [](auto r) { return AudioCommand{AudioCommand::OutputLatencyMs{std::move(r)}}; });
    }
    // Matches by prefix because fields such as " error=..." follow the message text. Level and
    // target must match too.
    static bool logged(std::string_view message, log::Level level) {
        for (const auto& e : log::get_logs())
            if (e.target == ENGINE_LOG_TARGET && e.level == level && e.message.starts_with(message)) return true;
        return false;
    }
    // Returns the first line with this prefix, whatever its level or target, so a test can compare
    // the appended fields; empty if there is none.
    static std::string logged_text(std::string_view message) {
        for (const auto& e : log::get_logs())
            if (e.message.starts_with(message)) return e.message;
        return {};
    }

    // Declared before the thread so that it is destroyed after it, since the thread's lambdas
    // point into it.
    FakeSteps steps;
    AudioCommandSender sender;
    std::thread thread;
};

TEST_F(AudioThreadTest, IdleAnswers) {
    start_thread();
    EXPECT_FALSE(is_running());
    EXPECT_EQ(active_id(), std::nullopt);
    EXPECT_EQ(latency(), 0u);

    auto stopped = stop();
    EXPECT_TRUE(stopped.ok());
    EXPECT_TRUE(logged("stop ignored: pipeline not running", log::Level::Warn));

    // Not validated while idle: any graph yields "not running" and no log.
    auto rec = reconcile();
    ASSERT_FALSE(rec.ok());
    EXPECT_EQ(rec.error().display(), "not running");
    // The refusal comes from the thread itself; the reconcile step was not called.
    EXPECT_EQ(steps.reconciles, 0);

    // Controls addressed to an idle engine succeed and touch nothing.
    std::vector<AudioResult> controls = {
        call_audio_thread_result(sender, [](auto r) { return AudioCommand{AudioCommand::UpdateEffect{"g", EffectUpdate{}, std::move(r)}}; }),
        call_audio_thread_result(sender, [](auto r) { return AudioCommand{AudioCommand::SeekAudioFile{"f", 10, std::move(r)}}; }),
        call_audio_thread_result(sender, [](auto r) { return AudioCommand{AudioCommand::SetAudioFileLoop{"f", true, std::move(r)}}; }),
        call_audio_thread_result(sender, [](auto r) { return AudioCommand{AudioCommand::SetAudioFilePaused{"f", true, std::move(r)}}; }),
        call_audio_thread_result(sender, [](auto r) { return AudioCommand{AudioCommand::SetInputVolume{"mic", 0.5f, std::move(r)}}; }),
    };
    for (auto& c : controls) EXPECT_TRUE(c.ok());
    EXPECT_EQ(steps.effect_updates, 0);
    EXPECT_FALSE(is_running());
}

TEST_F(AudioThreadTest, StartRunStopCycle) {
    start_thread();
    ASSERT_TRUE(start("pipe-7").ok());
    EXPECT_TRUE(logged("pipeline built and running", log::Level::Info));
    EXPECT_TRUE(is_running());
    EXPECT_EQ(active_id(), "pipe-7");

    auto again = start("other");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().display(), "already running");
    EXPECT_TRUE(logged("start ignored: pipeline already running", log::Level::Warn));
    // Still 1: the second start was turned away before the build step, and the first pipeline
    // keeps its id.
    EXPECT_EQ(steps.applies, 1);
    EXPECT_EQ(active_id(), "pipe-7");

    // Running: controls reach the runtime's cells.
    ASSERT_TRUE(call_audio_thread_result(sender, [](auto r) {
                    return AudioCommand{AudioCommand::SetInputVolume{"mic", 0.25f, std::move(r)}};
                }).ok());
    // Safe to read at once, because the helper returned only after the thread had replied. The
    // cell is the one the fake build put into the runtime under "mic".
    EXPECT_EQ(steps.volume->load(), 0.25f);
    ASSERT_TRUE(call_audio_thread_result(sender, [](auto r) {
                    return AudioCommand{AudioCommand::UpdateEffect{"g", read_effect_update(nlohmann::json{{"gainDb", 3}}), std::move(r)}};
                }).ok());
    EXPECT_EQ(steps.effect_updates, 1);

    ASSERT_TRUE(stop().ok());
    EXPECT_TRUE(logged("pipeline torn down", log::Level::Info));
    EXPECT_FALSE(is_running());
    EXPECT_EQ(steps.volume.use_count(), 1);  // the runtime's share was released
}

TEST_F(AudioThreadTest, FailedStartRepliesTheBuildErrorAndStaysIdle) {
    // The fake returns this before adding its input, so a failed start leaves nothing in the
    // runtime.
    steps.apply_error = AudioError::device("device not found: Nope");
    start_thread();
    auto result = start();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "audio device error: device not found: Nope");
    EXPECT_TRUE(logged("failed to start pipeline", log::Level::Error));
    EXPECT_EQ(logged_text("failed to start pipeline"), "failed to start pipeline error=audio device error: device not found: Nope");
    EXPECT_FALSE(is_running());
}

TEST_F(AudioThreadTest, FailedReconcileKeepsThePipelineRegistered) {
    start_thread();
    ASSERT_TRUE(start("p").ok());
    // Set between two commands, after the start was answered and before the reconcile is sent, so
    // the audio thread is not reading it meanwhile.
    steps.reconcile_error = AudioError::validation("no routing");
    auto result = reconcile();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "invalid graph: no routing");
    EXPECT_EQ(logged_text("reconcile failed"), "reconcile failed error=invalid graph: no routing");
    EXPECT_TRUE(is_running());
    EXPECT_EQ(active_id(), "p");
}

TEST_F(AudioThreadTest, SlowStartTimesOutForTheRequesterButStillCompletes) {
    // Longer than the 1 s the requester waits below, so the wait ends about 500 ms before the
    // build does.
    steps.apply_delay_ms = 1500;
    start_thread();
    auto result = call_audio_thread_result(
        sender,
        [](ReplySender<AudioResult> r) { return AudioCommand{AudioCommand::Start{AppHandle(), "slow", RuntimeGraph{}, std::move(r)}}; },
        std::chrono::seconds(1));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "audio stream error: audio thread did not respond within 1s");
    // Queued behind the slow start, so this waits out the remaining half second and then sees the
    // finished pipeline. The unclaimed late reply must not stop the thread.
    EXPECT_TRUE(is_running());
    EXPECT_EQ(active_id(), "slow");
}

TEST_F(AudioThreadTest, DroppingTheLastSenderStopsTheThreadAndTearsDown) {
    start_thread();
    ASSERT_TRUE(start().ok());
    sender = AudioCommandSender();
    // Returns only once the thread has ended, so its last log lines are in place for the checks
    // below.
    thread.join();
    EXPECT_TRUE(logged("audio thread stopped", log::Level::Info));
    // That line belongs to the stop command. Ending by a dropped sender does not log it, yet the
    // runtime is still released, as the use count shows.
    EXPECT_FALSE(logged("pipeline torn down", log::Level::Info));
    EXPECT_EQ(steps.volume.use_count(), 1);
}

// The requester tells three failures apart: a send that fails, as here, a reply sender destroyed
// unused, and a wait that runs out.
TEST(AudioRequest, SendingToAnEndedThreadFailsAtOnce) {
    auto [tx, rx] = make_command_channel<AudioCommand>();
    rx.close();  // what an ended audio thread leaves behind
    const auto begin = std::chrono::steady_clock::now();
    auto result = call_audio_thread_result(
        tx, [](auto r) { return AudioCommand{AudioCommand::Stop{std::move(r)}}; }, std::chrono::seconds(60));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "audio stream error: audio thread is gone");
    // At once, not after the minute a reply is waited for here (10 s: room for a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

TEST(AudioRequest, AReplyDroppedUnsentIsLost) {
    // A thread that takes each message and drops it without answering.
    auto [tx, rx] = make_command_channel<AudioCommand>();
    std::thread eater([rx = std::move(rx)]() mutable {
        // Each message dies at the end of its pass, and its reply sender with it, which wakes the
        // requester. The loop ends once the channel has no sender left.
        while (auto m = rx.receive()) {
        }
    });
    auto result = call_audio_thread_result(tx, [](auto r) { return AudioCommand{AudioCommand::Stop{std::move(r)}}; });
    // Without this the eater would keep waiting for messages and the join below would hang.
    tx = AudioCommandSender();
    eater.join();  // before any check: a check that returned early would leave the thread unjoined and abort
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "audio stream error: audio thread reply lost");
}

// While a pipeline runs the thread looks for lost devices between commands, on the running runtime; idle, it
// waits for commands only.
TEST_F(AudioThreadTest, LooksForLostDevicesOnlyWhileAPipelineRuns) {
    start_thread();
    // 100 ms is twenty recovery periods of 5 ms, ample time for a look to show up if the idle
    // thread made one.
    EXPECT_FALSE(test::eventually([&] { return steps.recoveries.load() > 0; }, 100ms));
    ASSERT_TRUE(start().ok());
    EXPECT_TRUE(test::eventually([&] { return steps.recoveries.load() >= 3; }));
    ASSERT_TRUE(reconcile().ok());  // commands are still answered between the looks
    ASSERT_TRUE(stop().ok());
    // Read after the stop was answered, so no look from the finished run can still raise the
    // count.
    const int after_stop = steps.recoveries.load();
    EXPECT_FALSE(test::eventually([&] { return steps.recoveries.load() > after_stop; }, 100ms));
}

TEST_F(AudioThreadTest, MessagesAreHandledInArrivalOrder) {
    steps.apply_delay_ms = 100;
    start_thread();
    // Queued while the slow start runs: stop, then a query; each is answered only after the one before it.
    auto [start_tx, start_rx] = make_reply_channel<AudioResult>();
    auto [stop_tx, stop_rx] = make_reply_channel<AudioResult>();
    auto [query_tx, query_rx] = make_reply_channel<bool>();
    sender.send(AudioCommand{AudioCommand::Start{AppHandle(), "a", RuntimeGraph{}, std::move(start_tx)}});
    sender.send(AudioCommand{AudioCommand::Stop{std::move(stop_tx)}});
    sender.send(AudioCommand{AudioCommand::IsRunning{std::move(query_tx)}});
    // One deadline shared by the three waits, so together they take at most 5 s and not 5 s each.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto started = start_rx.wait_until(deadline);
    auto stopped = stop_rx.wait_until(deadline);
    auto running = query_rx.wait_until(deadline);
    // The wait yields a variant, since it may end without a reply; the alternative is checked
    // before it is read.
    ASSERT_TRUE(std::holds_alternative<AudioResult>(started) && std::get<AudioResult>(started).ok());
    ASSERT_TRUE(std::holds_alternative<AudioResult>(stopped) && std::get<AudioResult>(stopped).ok());
    ASSERT_TRUE(std::holds_alternative<bool>(running));
    // False only if the stop was handled between the start and this query; a query answered early
    // would have found the pipeline running.
    EXPECT_FALSE(std::get<bool>(running));
    EXPECT_TRUE(logged("pipeline torn down", log::Level::Info));
}

TEST(AudioThreadSpawn, TheThreadIsNamedAudio) {
    log::set_console(false);
    std::promise<std::string> name;
    PipelineOps ops;
    // Only this step is filled in: it reports the name of the thread it runs on, then fails, so no
    // pipeline ever runs. It may run only once, as setting a promise twice throws.
    ops.apply_runtime_graph = [&](PipelineRuntime&, const RuntimeGraph&, AppHandle) -> AudioResult {
        name.set_value(current_thread_name());
        return AudioError::stream("probe");
    };
    auto sender = spawn_audio_thread(ops);
    auto result = call_audio_thread_result(sender, [](auto r) {
        return AudioCommand{AudioCommand::Start{AppHandle(), "x", RuntimeGraph{}, std::move(r)}};
    });
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(name.get_future().get(), "audio");
}

}  // namespace
}  // namespace tessel
