// The CLAP host end to end with the test plug-in through real dlopen, a GLib loop thread as the UI main thread
// and the test thread as the processing thread: creation and its error texts, port layouts, parameters through
// the ring, state round trip, host callbacks, timers and descriptors, editors, and reaping on the loop thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <future>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/glib/glib_loop_thread.h"
#include "support/eventually.h"
#include "support/thread_names.h"
#include "plugins/plugin_registry.h"
#include "support/alloc_counter.h"
#include "test_fx_library.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::probe_value;

// Each fixture test builds a registry attached to a running GLib loop thread, loads nodes from the
// test plug-in library and processes blocks on the test thread. Parameter changes travel through
// the request's ring and are taken when a block is processed. The library reports what happened
// through probes that keep counting across tests, so tests note a starting value and compare
// differences. Dropping a node leaves its instance to be destroyed later on the loop thread, which
// is why such checks wait with eventually(). Without a loop, creation fails with a text, as the
// last test shows.
constexpr std::uint32_t GAIN = 7;

// Records close and resize requests in order instead of touching windows. The lists have no lock,
// so tests read them through on_loop.
class FakeEditorWindows final : public PluginEditorWindows {
public:
    void close_editor_window(const std::string& node_id) override { closed.push_back(node_id); }
    // Answers false on purpose: the plug-in is still told true for its resize requests, which the
    // timer and callback test checks.
    bool request_resize(const std::string& node_id, std::uint32_t width, std::uint32_t height) override {
        resized.push_back(node_id + " " + std::to_string(width) + "x" + std::to_string(height));
        return false;
    }
    std::vector<std::string> closed, resized;  // loop thread only
};

// Hands out one fixed native handle, so a test chooses the window system by what it passes in. The
// scale of 1.0 keeps sizes unscaled.
class FakeWindow final : public PluginEditorWindow {
public:
    explicit FakeWindow(NativeWindowHandle h) : handle_(std::move(h)) {}
    double scale_factor() const override { return 1.0; }
    Expected<NativeWindowHandle, std::string> native_handle() const override { return handle_; }
    void request_inner_size(std::uint32_t, std::uint32_t) override {}

private:
    NativeWindowHandle handle_;
};

// Owns the loop thread and the registry for one test. The registry is declared last and also reset
// in TearDown, so it goes while the loop and the recorded windows it points to still exist.
class ClapHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_console(false);
        // Debug level lets tests look for log entries below the default level; TearDown puts the
        // filter back because it is shared by the whole process.
        log::set_filter("debug");
        log::clear_logs();
        PluginHostingConfig config;
        config.clap_environment.getenv = [](const char* name) -> std::optional<std::string> {
            // Only CLAP_PATH has a value, and the system folders are emptied below, so a scan sees
            // the test plug-in's folder and not what the machine has installed.
            if (std::string_view(name) == "CLAP_PATH") return test::test_fx_folder();
            return std::nullopt;
        };
        config.clap_environment.system_folders = {};
        config.editor_windows = &windows;
        config.reinstall_crash_handlers = [this] { ++crash_handler_installs; };
        registry = std::make_unique<PluginRegistry>(config);
        // Must come before any load: creation needs the main loop and otherwise fails with "app
        // handle not ready".
        registry->attach_main_loop(loop_thread.loop());
    }
    void TearDown() override {
        registry.reset();
        log::set_filter("info");
    }

    PluginCreateRequest request(const std::string& node, const std::string& plugin_id, std::uint32_t channels = 2) {
        PluginCreateRequest r;
        r.node_id = node;
        r.path = test::test_fx_path();
        r.plugin_id = plugin_id;
        // Each request carries its own ring, and the test keeps the request so that it can push
        // changes for the node after loading.
        r.param_ring = registry->new_param_ring();
        r.channels = channels;
        r.sample_rate = 48000;
        r.record_format = true;
        return r;
    }

    // The result holds either a node or an error text. An error is added as a test failure and
    // gives null, so callers that go on to use the node check it first.
    std::unique_ptr<PluginNode> load(const PluginCreateRequest& r) {
        auto result = registry->load_plugin_instance(PluginFormat::Clap, r);
        if (auto* error = std::get_if<std::string>(&result)) {
            ADD_FAILURE() << *error;
            return nullptr;
        }
        return std::move(std::get<std::unique_ptr<PluginNode>>(result));
    }

    // Success gives "(loaded)" instead of a text, so an unexpected load shows up plainly in the
    // failed comparison.
    std::string load_error(const PluginCreateRequest& r) {
        auto result = registry->load_plugin_instance(PluginFormat::Clap, r);
        auto* error = std::get_if<std::string>(&result);
        return error ? *error : "(loaded)";
    }

    // Runs `body` on the loop thread and waits.
    template <typename F>
    void on_loop(F body) {
        // Returns once the body has finished on the loop thread, so the body can read loop-only
        // data and the test can rely on its effects afterwards. The dummy 0 is there because the
        // call returns a value.
        ASSERT_TRUE((registry->main_thread().run_and_wait<int>([&] {
            body();
            return 0;
        })));
    }

    FakeEditorWindows windows;
    int crash_handler_installs = 0;
    GlibLoopThread loop_thread;
    std::unique_ptr<PluginRegistry> registry;
};

// One full block of 1024 interleaved frames. The pattern repeats every 97 samples, which divides
// neither the channel count nor the block length, so neighbouring channels differ and swapped or
// shifted samples are noticed.
std::vector<float> ramp_block(std::uint32_t channels) {
    std::vector<float> b(channels * 1024);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = float(i % 97) / 97.0f - 0.5f;
    return b;
}

TEST_F(ClapHostTest, AGainNodeProcessesAndTakesParameterChangesAtTheNextBlock) {
    auto r = request("fx", "tessel.test.gain");
    auto node = load(r);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->channels(), 2u);
    EXPECT_EQ(node->latency(), 64u);
    EXPECT_EQ(registry->recorded_format("fx"), PluginFormat::Clap);

    const auto in = ramp_block(2);
    auto block = in;
    // The first block also starts processing, on the thread that calls it, whereas activation
    // already took place on the loop thread during the load.
    node->process(block.data(), 1024);
    EXPECT_EQ(block, in);  // default gain 1
    EXPECT_EQ(probe_value(&test_fx_probe::start_thread), test::this_thread_probe_id());  // started on this thread
    EXPECT_EQ(probe_value(&test_fx_probe::activate_thread), test::thread_probe_id(loop_thread.thread_id()));

    registry->push_param_change(*r.param_ring, GAIN, 0.5);
    registry->push_param_change(*r.param_ring, 0xFFFFFFFFu, 9.0);  // no plug-in has the all-ones id
    block = in;
    node->process(block.data(), 1024);
    // Two changes were pushed but one event arrives: the one with the all-ones id is dropped
    // before it reaches the plug-in.
    EXPECT_EQ(probe_value(&test_fx_probe::param_events_last_block), 1);
    for (std::size_t i = 0; i < block.size(); ++i) ASSERT_FLOAT_EQ(block[i], in[i] * 0.5f) << i;

    // 600 changes between two blocks: 64 per block, the newest value wins once all have arrived.
    for (int n = 1; n <= 600; ++n) registry->push_param_change(*r.param_ring, GAIN, n / 1000.0);
    block = in;
    node->process(block.data(), 1024);
    EXPECT_EQ(probe_value(&test_fx_probe::param_events_last_block), 64);
    double v = 0;
    std::atomic_ref<double>(test::test_fx().last_param_value).load();
    v = std::atomic_ref<double>(test::test_fx().last_param_value).load();
    // Value 0.152 is change 152. As the block took 64, it began with change 89, so the 88 oldest
    // of the 600 had given way to newer ones and 512 were left.
    EXPECT_DOUBLE_EQ(v, 0.152);
    // Seven more blocks of 64 take the remaining 448 changes: 152 + 448 = 600, so the last value
    // is 0.6.
    for (int i = 0; i < 7; ++i) node->process(block.data(), 1024);
    v = std::atomic_ref<double>(test::test_fx().last_param_value).load();
    EXPECT_DOUBLE_EQ(v, 0.6);

    // Blocks the node must not touch.
    block = in;
    // One frame above the 1024 maximum and an empty block both return without change. The buffer
    // holds exactly 1024 stereo frames, so processing 1025 would run past its end.
    node->process(block.data(), 1025);
    node->process(block.data(), 0);
    EXPECT_EQ(block, in);
}

TEST_F(ClapHostTest, TheProcessingPathAllocatesNothing) {
    auto r = request("fx", "tessel.test.gain");
    auto node = load(r);
    ASSERT_TRUE(node);
    auto block = ramp_block(2);
    // The 100 changes spread over the first two counted blocks as 64 and 36, so delivering
    // parameter events is measured along with plain processing.
    for (int n = 0; n < 100; ++n) registry->push_param_change(*r.param_ring, GAIN, 0.9);
    test::AllocationScope scope;
    for (int i = 0; i < 4; ++i) node->process(block.data(), 1024);  // the first block starts processing
    EXPECT_EQ(scope.count(), 0u);
}

TEST_F(ClapHostTest, PortLayoutsSettleTheNodeWidth) {
    struct Case {
        const char* plugin_id;
        std::uint32_t requested;
        std::uint32_t channels;
    };
    // Each row gives plug-in, requested width and resulting width. The stereo plug-in widens a
    // request for 1 to 2, the mono one fits either width, and the one without ports ends up at 2
    // for both.
    const Case cases[] = {
        {"tessel.test.gain", 2, 2},        {"tessel.test.gain", 1, 2},         {"tessel.test.gain.mono", 2, 2},
        {"tessel.test.gain.mono", 1, 1},   {"tessel.test.gain.noports", 1, 2}, {"tessel.test.gain.noports", 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.plugin_id) + " x" + std::to_string(c.requested));
        auto node = load(request("w", c.plugin_id, c.requested));
        ASSERT_TRUE(node);
        EXPECT_EQ(node->channels(), c.channels);
    }
    // A mono plug-in in a stereo node: channel 0 in, its one output written to both channels.
    auto r = request("m", "tessel.test.gain.mono", 2);
    auto node = load(r);
    // Gain 2 turns the left input 0.25 into 0.5. The right input of -0.5 must have no influence:
    // mixing both channels down by averaging would give -0.25 instead.
    registry->push_param_change(*r.param_ring, GAIN, 2.0);
    std::vector<float> block(2048);
    for (int k = 0; k < 1024; ++k) {
        block[2 * k] = 0.25f;
        block[2 * k + 1] = -0.5f;
    }
    node->process(block.data(), 1024);
    for (int k = 0; k < 1024; ++k) {
        ASSERT_FLOAT_EQ(block[2 * k], 0.5f);
        ASSERT_FLOAT_EQ(block[2 * k + 1], 0.5f);
    }
}

TEST_F(ClapHostTest, FailuresAnswerTheirTextsAndRegisterNothing) {
    const auto destroyed = probe_value(&test_fx_probe::destroyed);
    EXPECT_EQ(load_error(request("f", "tessel.test.fail-activate")),
              "activate tessel.test.fail-activate: activate returned false");
    // Checked without waiting: when activation fails, the instance already created is destroyed
    // before the load returns.
    EXPECT_EQ(probe_value(&test_fx_probe::destroyed), destroyed + 1);
    EXPECT_EQ(load_error(request("f", "tessel.test.instrument")),
              "instantiate tessel.test.instrument: the factory created no plug-in with this id");
    // The explicit length keeps the zero byte inside the string; without it the id would end at
    // "bad" and the check for position 3 would never be reached.
    EXPECT_EQ(load_error(request("f", std::string("bad\0id", 6))), "nul byte found in provided data at position: 3");
    auto relative = request("f", "tessel.test.gain");
    relative.path = "test_fx.clap";
    EXPECT_EQ(load_error(relative), "load test_fx.clap: the plug-in path is not absolute");
    auto outside = request("f", "tessel.test.gain");
    outside.path = "/usr/lib/x86_64-linux-gnu/libc.so.6";
    // A search limited to position 0 tests the prefix alone, because the rest of the text is not
    // fixed by this test.
    EXPECT_EQ(load_error(outside).rfind("load /usr/lib/x86_64-linux-gnu/libc.so.6: ", 0), 0u);
    auto au = request("f", "tessel.test.gain");
    EXPECT_EQ(std::get<std::string>(registry->load_plugin_instance(PluginFormat::Au, au)),
              "Audio Unit plugins are only supported on macOS");
    // All the failures above used the same node id, and none of them may leave a recorded format
    // or a backend behind.
    EXPECT_FALSE(registry->recorded_format("f"));
    EXPECT_EQ(registry->plugin_backend_for("f"), nullptr);

    // A process error leaves the block as it came.
    auto node = load(request("e", "tessel.test.process-error"));
    ASSERT_TRUE(node);
    const auto in = ramp_block(2);
    auto block = in;
    node->process(block.data(), 1024);
    EXPECT_EQ(block, in);
}

TEST_F(ClapHostTest, TheFileIsLoadedOnceAndTheCrashHandlersReinstalledOnce) {
    // Taken before the first load. The expected single increase needs the entry to have been
    // released when the previous test's registry went, since a still-live one would not be
    // initialised again.
    const auto inits = probe_value(&test_fx_probe::entry_inits);
    auto a = load(request("a", "tessel.test.gain"));
    auto b = load(request("b", "tessel.test.gain.mono"));
    (void)registry->scan_all_plugins();  // the scan shares the live entry
    EXPECT_EQ(probe_value(&test_fx_probe::entry_inits), inits + 1);
    // This counter belongs to the fixture and starts at 0 for each test, unlike the probes, so it
    // is compared directly.
    EXPECT_EQ(crash_handler_installs, 1);
}

TEST_F(ClapHostTest, ParametersStatusAndStateRoundTrip) {
    auto r = request("fx", "tessel.test.gain");
    auto node = load(r);
    PluginInstanceBackend* backend = registry->plugin_backend_for("fx");
    ASSERT_NE(backend, nullptr);
    const auto params = backend->instance_params("fx");
    ASSERT_EQ(params.size(), 3u);  // the hidden one is not listed
    EXPECT_EQ(params[0], (PluginParamInfo{GAIN, "Gain", 0.0, 2.0, 1.0, 1.0, false, false}));
    EXPECT_EQ(params[1], (PluginParamInfo{9, "Meter", 0.0, 1.0, 0.0, 0.5, false, true}));
    // When the value cannot be read, the default of 2 stands in for it. The meter above shows that
    // the two are separate fields, with 0.0 and 0.5.
    EXPECT_EQ(params[2], (PluginParamInfo{12, "Mode", 0.0, 3.0, 2.0, 2.0, true, false}));  // get_value fails
    EXPECT_EQ(backend->instance_status("fx"), (PluginStatus{test::test_fx_path(), true}));
    // An id that no instance has gives empty answers here, not an error or a crash.
    EXPECT_FALSE(backend->instance_status("nobody"));
    EXPECT_TRUE(backend->instance_params("nobody").empty());
    EXPECT_FALSE(backend->save_state("nobody"));
    // Setting a parameter directly is reported as unsupported together with the name of the
    // missing operation; changes go through the ring instead.
    const auto unsupported = backend->set_parameter("fx", GAIN, 0.1);
    EXPECT_FALSE(unsupported.supported);
    EXPECT_EQ(unsupported.unsupported_text, "notify_param_changed");

    registry->push_param_change(*r.param_ring, GAIN, 0.25);
    auto block = ramp_block(2);
    // The pushed change is taken by a block, so one has to run before the state is saved for 0.25
    // to be in it.
    node->process(block.data(), 1024);
    const auto saved = backend->save_state("fx");
    ASSERT_TRUE(saved);
    // The plug-in id stands before the bar. It lets a later load tell whether the state belongs to
    // the plug-in being created.
    EXPECT_EQ(*saved, "tessel.test.gain|VEZYMQAAAAAAANA/");  // "TFX1" and 0.25 as a little-endian double

    auto restored_request = request("fx2", "tessel.test.gain");
    restored_request.saved_state = saved;
    auto restored = load(restored_request);
    const auto in = ramp_block(2);
    block = in;
    restored->process(block.data(), 1024);
    // Nothing was pushed to the second node's ring, so a gain of 0.25 can only have come from the
    // saved state.
    for (std::size_t i = 0; i < block.size(); ++i) ASSERT_FLOAT_EQ(block[i], in[i] * 0.25f);

    auto foreign = request("fx3", "tessel.test.gain.mono");
    foreign.saved_state = saved;
    // Cleared right before the load, so the message found below must come from this create. The
    // node still loads, with its default values.
    log::clear_logs();
    auto defaults = load(foreign);
    ASSERT_TRUE(defaults);
    const auto logs = log::get_logs();
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const log::LogEntry& e) {
        return e.message.rfind("discarding state saved by another plugin", 0) == 0;
    }));
}

TEST_F(ClapHostTest, TimersCallbacksAndDescriptorsRunOnTheLoopThread) {
    // The starting values are read before the load, because timers and callbacks may run on the
    // loop thread as soon as the instance exists.
    const auto timers = probe_value(&test_fx_probe::timer_calls);
    const auto callbacks = probe_value(&test_fx_probe::main_thread_calls);
    const auto fds = probe_value(&test_fx_probe::fd_calls);
    auto node = load(request("fx", "tessel.test.gain"));
    const auto loop_id = test::thread_probe_id(loop_thread.thread_id());
    ASSERT_TRUE(eventually([&] { return probe_value(&test_fx_probe::timer_calls) > timers; }));
    EXPECT_EQ(probe_value(&test_fx_probe::timer_thread), loop_id);
    // Three requests made during init: one call.
    ASSERT_TRUE(eventually([&] { return probe_value(&test_fx_probe::main_thread_calls) == callbacks + 1; }));
    EXPECT_EQ(probe_value(&test_fx_probe::main_thread_call_thread), loop_id);
    const char byte = 1;
    // One byte makes the plug-in's descriptor readable, which the loop has to notice and pass on
    // to the plug-in.
    ASSERT_EQ(::write(probe_value(&test_fx_probe::fd_write_end), &byte, 1), 1);
    ASSERT_TRUE(eventually([&] { return probe_value(&test_fx_probe::fd_calls) > fds; }));
    EXPECT_EQ(probe_value(&test_fx_probe::fd_thread), loop_id);
    // Repeated after the timer and descriptor have run, to catch a second callback that arrives
    // late.
    EXPECT_EQ(probe_value(&test_fx_probe::main_thread_calls), callbacks + 1);

    // What on_main_thread asked: a restart (a warning, nothing else) and two resizes, one out of range; every
    // resize request is answered true.
    EXPECT_EQ(probe_value(&test_fx_probe::unexpected_host_extensions), 0);
    // The probe adds up over all tests, and each main-thread call makes two resize requests. With
    // 3 earlier calls, this one brings the total to 2 * 4 = 8.
    EXPECT_EQ(probe_value(&test_fx_probe::resize_answers_true), 2 * (callbacks + 1));
    // Only the resize within range reaches the window owner; the other is dropped although the
    // plug-in was told true.
    on_loop([&] { EXPECT_EQ(windows.resized, (std::vector<std::string>{"fx 640x480"})); });
    const auto logs = log::get_logs();
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const log::LogEntry& e) {
                                return e.level == log::Level::Warn &&
                                       e.message == "plugin requested a restart; not implemented node_id=\"fx\"";
                            }),
              1);
}

TEST_F(ClapHostTest, ADroppedNodeIsReapedOnTheLoopThreadAfterStoppingWhereItRan) {
    const auto destroyed = probe_value(&test_fx_probe::destroyed);
    const auto stopped = probe_value(&test_fx_probe::stopped);
    auto node = load(request("fx", "tessel.test.gain"));
    auto block = ramp_block(2);
    // A block has to run first so that processing is started; otherwise dropping the node would
    // have nothing to stop.
    node->process(block.data(), 1024);
    std::thread audio([&] { node.reset(); });
    // Read before the join, because a joined thread object no longer has an id.
    const auto dropper = test::thread_probe_id(audio.get_id());
    audio.join();
    // Stopping happens inside the drop, on the dropping thread, so it is complete after the join.
    // Destruction comes later on the loop thread and has to be waited for.
    EXPECT_EQ(probe_value(&test_fx_probe::stopped), stopped + 1);
    EXPECT_EQ(probe_value(&test_fx_probe::stop_thread), dropper);
    ASSERT_TRUE(eventually([&] { return probe_value(&test_fx_probe::destroyed) == destroyed + 1; }));
    EXPECT_EQ(probe_value(&test_fx_probe::destroy_thread), test::thread_probe_id(loop_thread.thread_id()));
    // Closed when the create registered the node (none was open) and again when the tick removed it.
    on_loop([&] { EXPECT_EQ(windows.closed, (std::vector<std::string>{"fx", "fx"})); });
    // The registered entry went with its node: the node id answers nothing any more.
    EXPECT_FALSE(registry->plugin_backend_for("fx")->instance_status("fx"));
}

// The registry goes while a tick runs on the loop thread (held in the plug-in's timer): it waits for the tick and
// drops the backends itself, the instance with them, and leaves the loop free. Once, the tick held the last share
// of the backends and dropped them on the loop thread after the registry had gone: the loop waited 5 s for a job
// of its own, or crashed on the registry's freed main-thread hop.
TEST_F(ClapHostTest, TheRegistryGoesOnlyOnceATickThatRunsThenIsDone) {
    const auto destroyed = probe_value(&test_fx_probe::destroyed);
    auto node = load(request("fx", "tessel.test.gain"));
    // Makes the plug-in's timer block on the loop thread. The wait below makes sure that the tick
    // is really inside it before anything is torn down.
    test::test_fx_hold_timer(true);
    ASSERT_TRUE(eventually([&] { return probe_value(&test_fx_probe::timer_held) == 1; }));
    // Dropped while the tick is held, so no tick can reap the instance first and it is left for
    // the registry to destroy.
    node.reset();
    const int timers = test::threads_named("plugin-timer");
    // Runs on another thread because the reset blocks until the held tick ends, and this thread
    // has to release it.
    auto gone = std::async(std::launch::async, [this] { registry.reset(); });
    // The registry has stopped its timer and is at its backends.
    ASSERT_TRUE(eventually([&] { return test::threads_named("plugin-timer") == timers - 1; }));
    test::test_fx_hold_timer(false);
    ASSERT_EQ(gone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // No waiting here: once the reset has returned, the instance must already be destroyed.
    EXPECT_EQ(probe_value(&test_fx_probe::destroyed), destroyed + 1);
    std::promise<void> ran;
    ASSERT_TRUE(loop_thread.loop()->run_on_loop([&ran] { ran.set_value(); }));
    // A job that still runs shows that the loop is free. The limit of 3 s is below the 5 s that a
    // loop waiting for itself would take.
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(3)), std::future_status::ready);
}

TEST_F(ClapHostTest, UnloadedAndReplacedInstancesLiveUntilTheirNodesGo) {
    const auto destroyed = probe_value(&test_fx_probe::destroyed);
    auto first = load(request("fx", "tessel.test.gain"));
    auto r2 = request("fx", "tessel.test.gain");
    // The first instance loses the node id but stays alive, because its node still exists.
    auto second = load(r2);  // replaces the first under the node id
    auto copy_request = request("fx", "tessel.test.gain");
    // Not recorded, so this third instance is not the one registered under the id, and the unload
    // below does not concern it.
    copy_request.record_format = false;
    auto copy = load(copy_request);
    PluginInstanceBackend* backend = registry->plugin_backend_for("fx");
    registry->unload_plugin_instance("fx");
    EXPECT_FALSE(backend->instance_status("fx"));
    EXPECT_FALSE(registry->recorded_format("fx"));
    on_loop([&] { ASSERT_FALSE(windows.closed.empty()); EXPECT_EQ(windows.closed.back(), "fx"); });
    // An empty job waits for one more turn of the loop, so work queued by the unload has had its
    // chance to run.
    on_loop([] {});
    std::this_thread::sleep_for(50ms);  // several ticks: nothing may be destroyed while its node exists
    EXPECT_EQ(probe_value(&test_fx_probe::destroyed), destroyed);
    auto block = ramp_block(2);
    first->process(block.data(), 1024);  // the retired instance still processes
    first.reset();
    // Only the first node has gone, so exactly one instance may be destroyed. Dropping the other
    // two brings the difference to 3.
    ASSERT_TRUE(eventually([&] { return probe_value(&test_fx_probe::destroyed) == destroyed + 1; }));
    second.reset();
    copy.reset();
    ASSERT_TRUE(eventually([&] { return probe_value(&test_fx_probe::destroyed) == destroyed + 3; }));
}

TEST_F(ClapHostTest, EditorsEmbedIntoX11WindowsWithTheSizeRules) {
    auto node = load(request("fx", "tessel.test.gain"));
    PluginInstanceBackend* backend = registry->plugin_backend_for("fx");
    const auto creates = probe_value(&test_fx_probe::gui_creates);
    auto x11 = std::make_shared<FakeWindow>(NativeWindowHandle{NativeWindowHandle::Kind::X11, 0x4a00007, ""});
    auto size = backend->open_editor("fx", x11);
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(size.value(), (EditorSize{800, 600}));  // the plug-in's 300 x 200 is below 400 x 300
    // The plug-in must receive the very window id that the fake window handed out.
    EXPECT_EQ(probe_value(&test_fx_probe::gui_parent), 0x4a00007u);
    ASSERT_TRUE(backend->open_editor("fx", x11));
    EXPECT_EQ(probe_value(&test_fx_probe::gui_creates), creates + 1);  // the created GUI is reused

    // The refusal comes from the handle's kind and applies even though an editor is already open
    // for this node. The text names the plug-in path, while an unknown node is named by its id.
    auto other = std::make_shared<FakeWindow>(NativeWindowHandle{NativeWindowHandle::Kind::Other, 0, "Wayland"});
    auto refused = backend->open_editor("fx", other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "clap " + test::test_fx_path() + ": window handle: unsupported handle for this platform");
    auto none = backend->open_editor("nobody", x11);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "clap nobody: plugin is not running");

    const auto destroys = probe_value(&test_fx_probe::gui_destroys);
    // Closing is called from the loop thread here. The second close finds nothing open and must
    // not destroy the GUI again, so the count rises by one.
    on_loop([&] {
        backend->close_editor("fx");
        backend->close_editor("fx");  // nothing open any more
    });
    EXPECT_EQ(probe_value(&test_fx_probe::gui_destroys), destroys + 1);
}

TEST_F(ClapHostTest, LoadingAsAnotherFormatUnloadsTheRecordedInstanceFirst) {
    auto node = load(request("fx", "tessel.test.gain"));
    PluginInstanceBackend* clap = registry->plugin_backend_for("fx");
    ASSERT_NE(clap, nullptr);
    auto as_au = request("fx", "tessel.test.gain");
    // The recorded instance is unloaded before the new format is tried, so the failed load does
    // not bring it back: the node id has no record afterwards.
    EXPECT_EQ(std::get<std::string>(registry->load_plugin_instance(PluginFormat::Au, as_au)),
              "Audio Unit plugins are only supported on macOS");
    EXPECT_FALSE(registry->recorded_format("fx"));
    EXPECT_FALSE(clap->instance_status("fx"));  // retired: it goes with its node

    // A create without record_format leaves the record alone, and unloading it then reaches no backend.
    auto unrecorded = request("other", "tessel.test.gain");
    unrecorded.record_format = false;
    auto copy = load(unrecorded);
    EXPECT_FALSE(registry->recorded_format("other"));
    EXPECT_FALSE(clap->instance_status("other"));
}

TEST(ClapHostWithoutLoop, EveryOperationFallsBackAndTheCreateStillStartsTheTimer) {
    PluginHostingConfig config;
    config.clap_environment.getenv = [](const char*) { return std::optional<std::string>(); };
    PluginRegistry registry(config);
    // Counted before the load, since the attempt itself starts the timer thread even though it
    // ends in an error. The thread may take a moment to appear, hence the wait below.
    const int timers = test::threads_named("plugin-timer");
    PluginCreateRequest r;
    r.node_id = "fx";
    r.path = test::test_fx_path();
    r.plugin_id = "tessel.test.gain";
    r.param_ring = registry.new_param_ring();
    r.record_format = true;
    auto result = registry.load_plugin_instance(PluginFormat::Clap, r);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), "app handle not ready");
    EXPECT_TRUE(test::eventually([&] { return test::threads_named("plugin-timer") == timers + 1; }));
    EXPECT_FALSE(registry.recorded_format("fx"));
    // Nothing is recorded for the node id after the failed create, so there is no backend to take
    // the value and the call answers false.
    EXPECT_TRUE(registry.set_backend_parameter("fx", 1, 0.5) == false);
}

}  // namespace
}  // namespace tessel
