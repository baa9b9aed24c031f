// The VST3 host end to end with the test plug-in through real dlopen, a GLib loop thread as the UI main thread
// and the test thread as the processing thread: creation with both controller kinds, the bus-layout fallback
// and its refusal text, parameters, edits from the plug-in, state text and its restore, restarts, reaping on the
// loop thread, and a processing path that allocates nothing.
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/glib/glib_loop_thread.h"
#include "plugins/plugin_registry.h"
#include "plugins/vst3/vst3_node.h"
#include "support/alloc_counter.h"
#include "support/eventually.h"
#include "test_fx_library.h"
#include "test_vst3_library.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::tvst_value;

// Id of the parameter the tests edit. The test plug-in's gain is twice the normalised value: the
// default 0.5 is gain 1, and 0.125 is gain 0.25, which turns an input of 0.5 into 0.125.
constexpr std::uint32_t GAIN = 0;

// Gives each test its own registry and loop thread. Counters such as connects and components_freed
// keep running from test to test, so a test reads them first and compares against that baseline
// plus an offset.
class Vst3HostTest : public ::testing::Test {
protected:
    // The config must be complete before the registry is built from it, and the loop is attached
    // last. The filter goes down to debug because the bus-layout test counts a debug message.
    void SetUp() override {
        log::set_console(false);
        log::set_filter("debug");
        log::clear_logs();
        PluginHostingConfig config;
        // Every variable reads as unset, so the environment of the machine running the tests
        // cannot add search folders.
        config.clap_environment.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        config.clap_environment.system_folders = {};
        config.vst3_environment.getenv = config.clap_environment.getenv;
        config.vst3_environment.system_folders = {test::test_vst3_folder()};
        registry = std::make_unique<PluginRegistry>(config);
        registry->attach_main_loop(loop_thread.loop());
    }
    // The registry goes first, while the loop thread it is attached to still runs. The filter is
    // put back for later tests in the same process.
    void TearDown() override {
        registry.reset();
        log::set_filter("info");
    }

    // Each call makes a new parameter ring, so two requests never share one. Keep the request if
    // the test has to push changes itself, since param_ring is the way to reach the node's ring.
    PluginCreateRequest request(const std::string& node, const std::string& plugin_id, std::uint32_t channels = 2) {
        PluginCreateRequest r;
        r.node_id = node;
        r.path = test::test_vst3_bundle();
        r.plugin_id = plugin_id;
        r.param_ring = registry->new_param_ring();
        r.channels = channels;
        r.sample_rate = 48000;
        r.record_format = true;
        return r;
    }

    // The registry answers either an error text or a node. An error is recorded as a failure but
    // does not stop the test, so callers must assert on the null result before using it.
    std::unique_ptr<PluginNode> create(const PluginCreateRequest& r) {
        auto made = registry->load_plugin_instance(PluginFormat::Vst3, r);
        if (auto* error = std::get_if<std::string>(&made)) {
            ADD_FAILURE() << *error;
            return nullptr;
        }
        return std::move(std::get<std::unique_ptr<PluginNode>>(made));
    }

    // For requests that should fail. The placeholder text makes an unexpected success show up as a
    // mismatch against the expected error.
    std::string create_error(const PluginCreateRequest& r) {
        auto made = registry->load_plugin_instance(PluginFormat::Vst3, r);
        if (auto* error = std::get_if<std::string>(&made)) return *error;
        return "(created)";
    }

    // One block of a constant input through the node; answers the first output sample.
    float run_block(PluginNode& node, float in = 0.5f) {
        // Two channels make 2048 floats for 1024 frames, the maximum block size the plug-in is set
        // up with. The node processes in place, so block[0] is input before the call and output
        // after it.
        std::vector<float> block(1024 * node.channels(), in);
        node.process(block.data(), 1024);
        return block[0];
    }

    // Matches only at position 0 of a message and ignores what follows the prefix. It counts
    // everything since the last clear_logs, so a loop over cases has to clear the log for each
    // one.
    std::size_t count_logs(std::string_view prefix) {
        std::size_t n = 0;
        for (const auto& e : log::get_logs())
            if (e.message.rfind(prefix, 0) == 0) ++n;
        return n;
    }

    // Declared before the registry so that it is destroyed after it: members go in reverse order,
    // and the loop has to outlive what is attached to it.
    GlibLoopThread loop_thread;
    std::unique_ptr<PluginRegistry> registry;
};

TEST_F(Vst3HostTest, ASeparateControllerIsConnectedInitialisedAndProcesses) {
    // Both baselines are read before creation, because connecting and the controller's message
    // happen inside it.
    const auto connects = tvst_value(&tvst_probe::connects);
    const auto messages = tvst_value(&tvst_probe::messages_received);
    auto node = create(request("n1", test::VST3_FX));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->channels(), 2u);
    // Component and controller are each connected to the other, which makes two calls for one
    // instance.
    EXPECT_EQ(tvst_value(&tvst_probe::connects), connects + 2);
    // The controller's hello went through a host-made message and attribute list.
    EXPECT_EQ(tvst_value(&tvst_probe::messages_received), messages + 1);
    EXPECT_STREQ(test::tvst().last_message_id, "hello");
    EXPECT_EQ(test::tvst().last_message_value, 42);
    EXPECT_STREQ(test::tvst().host_name, "Qova Tessel");
    EXPECT_EQ(test::tvst().setup_rate, 48000.0);
    EXPECT_EQ(test::tvst().setup_max_block, 1024);
    // Only the main buses are active: the sidechain input (bus 1) stays off.
    EXPECT_EQ(tvst_value(&tvst_probe::active_input_buses), 1u);
    EXPECT_EQ(tvst_value(&tvst_probe::active_output_buses), 1u);
    EXPECT_FLOAT_EQ(run_block(*node), 0.5f);  // gain 1 at the default
    EXPECT_EQ(registry->plugin_backend_for("n1")->instance_status("n1"),
              (PluginStatus{test::test_vst3_bundle(), true}));
}

TEST_F(Vst3HostTest, TheBusLayoutFallsBackToStereoOrIsRefused) {
    struct Case {
        std::string plugin_id;
        std::uint32_t channels;
        std::uint32_t accepted;  // 0: refused
        int debug_logs;
        // How often the plug-in is asked about an arrangement during one creation.
        int arrangement_calls;
    };
    // A 6-channel request on the stereo plug-in is asked at 6, then at 2, and accepted: two calls
    // and one log line. At 12 channels the wide question is skipped, so there is one call but
    // still the log line. The refuser also gets two calls, but no log line, because no stereo
    // fallback took place.
    const std::vector<Case> cases = {
        {test::VST3_STEREO, 2, 2, 0, 1},
        {test::VST3_STEREO, 6, 2, 1, 2},
        {test::VST3_STEREO, 12, 2, 1, 1},  // straight to stereo
        {test::VST3_FX, 6, 6, 0, 1},
        {test::VST3_REFUSER, 6, 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin_id + " " + std::to_string(c.channels));
        log::clear_logs();
        const auto calls = tvst_value(&tvst_probe::arrangement_calls);
        // Loads directly instead of through create(), which would record the expected refusal as a
        // failure.
        auto made = registry->load_plugin_instance(PluginFormat::Vst3, request("w", c.plugin_id, c.channels));
        EXPECT_EQ(tvst_value(&tvst_probe::arrangement_calls), calls + c.arrangement_calls);
        EXPECT_EQ(count_logs("vst3: plugin would not take the node's width; driving it per pair"),
                  std::size_t(c.debug_logs));
        if (c.accepted == 0) {
            ASSERT_TRUE(std::holds_alternative<std::string>(made));
            EXPECT_EQ(std::get<std::string>(made), "vst3 w [" + test::test_vst3_bundle() +
                                                       "]: plugin refused both a 6-channel and a stereo bus layout");
            continue;
        }
        // Checked before std::get, which throws when the variant holds the error text instead.
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PluginNode>>(made));
        EXPECT_EQ(std::get<std::unique_ptr<PluginNode>>(made)->channels(), c.accepted);
    }
}

TEST_F(Vst3HostTest, CreationErrorsNameTheNodeAndPath) {
    const std::string prefix = "vst3 e [" + test::test_vst3_bundle() + "]: ";
    EXPECT_EQ(create_error(request("e", "XYZ")), prefix + "XYZ: not a class id");
    // This id is well formed, 32 hex digits, so it passes the parse that stops XYZ and fails only
    // when the factory is asked.
    EXPECT_EQ(create_error(request("e", "00000000000000000000000000000000")),
              prefix + "00000000000000000000000000000000: factory refused to create the component");
    auto outside = request("e", test::VST3_FX);
    outside.path = "/tmp/Elsewhere.vst3";
    // Only the start is compared; the reason after the path is left open.
    EXPECT_EQ(create_error(outside).rfind("vst3 e [/tmp/Elsewhere.vst3]: ", 0), 0u) << create_error(outside);
    // None of the failed creations leaves a backend registered for the node.
    EXPECT_EQ(registry->plugin_backend_for("e"), nullptr);
}

TEST_F(Vst3HostTest, ParametersLeaveOutHiddenAndProgramChangeOnes) {
    auto node = create(request("p", test::VST3_FX));
    ASSERT_TRUE(node);
    const auto params = registry->plugin_backend_for("p")->instance_params("p");
    // The listed ids are 0, 1 and 4. Position and id differ from the third entry on, so parameters
    // must be addressed by id.
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(params[0], (PluginParamInfo{0, "Gain", 0.0, 1.0, 0.5, 0.5, false, false}));
    EXPECT_EQ(params[1], (PluginParamInfo{1, "Mode", 0.0, 1.0, 0.0, 0.0, true, false}));  // a list: stepped
    EXPECT_EQ(params[2], (PluginParamInfo{4, "Meter", 0.0, 1.0, 0.0, 0.0, false, true}));
    // A value set through the controller reads back; the processor gets it through the ring.
    EXPECT_TRUE(registry->set_backend_parameter("p", GAIN, 0.25));
    EXPECT_EQ(registry->plugin_backend_for("p")->instance_params("p")[0].value, 0.25);
    // The answer is "supported" even for a node that does not exist. It tells what the backend can
    // do, not that a value landed.
    EXPECT_TRUE(registry->plugin_backend_for("p")->set_parameter("nobody", GAIN, 0.1).supported);
}

TEST_F(Vst3HostTest, AnEditInThePluginReachesItsProcessorAtTheNextBlock) {
    auto r = request("ed", test::VST3_FX);
    auto node = create(r);
    ASSERT_TRUE(node);
    EXPECT_FLOAT_EQ(run_block(*node), 0.5f);
    // Read after the first block, so that only the edit below is counted.
    const auto seen = tvst_value(&tvst_probe::param_changes_seen);
    ASSERT_EQ(test::tvst_edit(GAIN, 0.125), 0);  // kResultOk
    // The normalised 0.125 is gain 0.25, and 0.25 times the input 0.5 is 0.125. That the output
    // equals the parameter value is a coincidence of this input level.
    EXPECT_FLOAT_EQ(run_block(*node), 0.125f);  // gain 0.25
    EXPECT_EQ(tvst_value(&tvst_probe::param_changes_seen), seen + 1);
    EXPECT_EQ(test::tvst().last_change_id, GAIN);
    EXPECT_EQ(test::tvst().last_change_value, 0.125);
    // A restart request is answered and logged, nothing else.
    ASSERT_EQ(test::tvst_restart(0x20), 0);
    // 0x20 is logged in decimal, hence 32.
    EXPECT_EQ(count_logs("vst3: plugin asked for a restart, ignored flags=32"), 1u);
}

TEST_F(Vst3HostTest, StateTextRoundTripsIntoANewInstance) {
    auto node = create(request("s", test::VST3_FX));
    ASSERT_TRUE(node);
    ASSERT_EQ(test::tvst_edit(GAIN, 0.125), 0);
    // An edit reaches the processor only with a block, so one has to run before the state is
    // saved.
    run_block(*node);
    const auto state = registry->plugin_backend_for("s")->save_state("s");
    ASSERT_TRUE(state);
    // The text is the class id, a bar, then two base64 parts with a dot between them. Both parts
    // must be non-empty, and regex_match requires the whole string to fit.
    EXPECT_TRUE(std::regex_match(*state, std::regex(std::string(test::VST3_FX) + R"(\|[A-Za-z0-9+/]+=*\.[A-Za-z0-9+/]+=*)")))
        << *state;

    auto restored_request = request("s2", test::VST3_FX);
    restored_request.saved_state = state;
    const auto controller_states = tvst_value(&tvst_probe::controller_set_states);
    auto restored = create(restored_request);
    ASSERT_TRUE(restored);
    // Nobody edited this instance, so a gain of 0.25 can only come from the saved text.
    EXPECT_FLOAT_EQ(run_block(*restored), 0.125f);
    EXPECT_EQ(tvst_value(&tvst_probe::controller_set_states), controller_states + 1);
    EXPECT_EQ(registry->plugin_backend_for("s2")->instance_params("s2")[0].value, 0.125);  // controller in sync

    // Another owner's state, a state without "|", and a broken payload: defaults, and a log only for the last.
    struct Case {
        std::string state;
        std::size_t warnings;
    };
    // The first case carries a valid payload under another class id and is passed over without a
    // warning, as is text without a bar. The last two name the right class but have a bad payload:
    // one has no dot, the other ends at it.
    for (const Case& c : {Case{"ABC|" + state->substr(state->find('|') + 1), 0},
                          Case{"no bar at all", 0},
                          Case{std::string(test::VST3_FX) + "|AAAA", 1},
                          Case{std::string(test::VST3_FX) + "|AAA.", 1}}) {
        SCOPED_TRACE(c.state);
        log::clear_logs();
        auto r = request("d", test::VST3_FX);
        r.saved_state = c.state;
        auto fresh = create(r);
        ASSERT_TRUE(fresh);
        // An unchanged 0.5 means gain 1, the default. The rejected state neither fails the
        // creation nor changes the sound.
        EXPECT_FLOAT_EQ(run_block(*fresh), 0.5f);
        EXPECT_EQ(count_logs("vst3: saved state rejected, using defaults"), c.warnings);
    }
}

TEST_F(Vst3HostTest, ACombinedPluginIsItsOwnControllerAndIsTerminatedOnce) {
    const auto connects = tvst_value(&tvst_probe::connects);
    const auto terminates = tvst_value(&tvst_probe::terminates);
    const auto freed = tvst_value(&tvst_probe::components_freed);
    auto node = create(request("c", test::VST3_COMBINED));
    ASSERT_TRUE(node);
    EXPECT_EQ(tvst_value(&tvst_probe::connects), connects);  // nothing to connect
    EXPECT_FLOAT_EQ(run_block(*node), 0.5f);
    registry->unload_plugin_instance("c");
    node.reset();
    // Freeing happens later on the loop thread, so the test polls for it. Once the component is
    // freed its terminate calls are over, and a second one would show in the count below.
    ASSERT_TRUE(eventually([&] { return tvst_value(&tvst_probe::components_freed) == freed + 1; }));
    EXPECT_EQ(tvst_value(&tvst_probe::terminates), terminates + 1);
}

TEST_F(Vst3HostTest, AnUnloadedOrDroppedInstanceIsDestroyedOnTheLoopThread) {
    auto node = create(request("u", test::VST3_FX));
    ASSERT_TRUE(node);
    const auto freed = tvst_value(&tvst_probe::components_freed);
    registry->unload_plugin_instance("u");
    EXPECT_EQ(registry->plugin_backend_for("u"), nullptr);
    // Still processing: the node holds the processor until it goes.
    EXPECT_FLOAT_EQ(run_block(*node), 0.5f);
    // Offers the loop thread a chance to run, so that a premature free could be noticed by the
    // next check.
    std::this_thread::yield();
    EXPECT_EQ(tvst_value(&tvst_probe::components_freed), freed);
    node.reset();
    ASSERT_TRUE(eventually([&] { return tvst_value(&tvst_probe::components_freed) == freed + 1; }));
    // Read only after the counter has moved, because the probe's thread id is set by the free
    // itself.
    EXPECT_EQ(tvst_value(&tvst_probe::free_thread), test::thread_probe_id(loop_thread.thread_id()));

    // A registered instance whose node is dropped without an unload is reaped by the tick as well.
    auto kept = create(request("k", test::VST3_FX));
    ASSERT_TRUE(kept);
    kept.reset();
    // Plus 2 because the baseline was taken before "u" was freed: one for "u", one for "k".
    ASSERT_TRUE(eventually([&] { return tvst_value(&tvst_probe::components_freed) == freed + 2; }));
    // Unlike after an unload, the node id still finds its backend here; only the instance's status
    // is gone.
    EXPECT_EQ(registry->plugin_backend_for("k")->instance_status("k"), std::nullopt);
    EXPECT_EQ(tvst_value(&tvst_probe::free_thread), test::thread_probe_id(loop_thread.thread_id()));
}

TEST_F(Vst3HostTest, ProcessingAllocatesNothing) {
    auto r = request("rt", test::VST3_FX);
    auto node = create(r);
    ASSERT_TRUE(node);
    std::vector<float> block(2048, 0.5f);
    node->process(block.data(), 1024);  // first block outside the count
    // Pushed before the scope opens, so that the pushing itself is not counted. The ring comes
    // from the kept request and is the one the node drains.
    for (int i = 0; i < 100; ++i) registry->push_param_change(*r.param_ring, GAIN, 0.5);
    {
        // Counts allocations while it lives, so the count is read before the closing brace.
        // Nothing but the process calls belongs between the two.
        test::AllocationScope scope;
        for (int b = 0; b < 4; ++b) node->process(block.data(), 1024);
        EXPECT_EQ(scope.count(), 0u);
    }
    EXPECT_EQ(test::tvst().last_change_value, 0.5);  // the changes did arrive
    // Guards: too many frames or a short buffer leave the block untouched.
    std::vector<float> big(2 * 1025, 0.3f);
    node->process(big.data(), 1025);
    EXPECT_EQ(big[0], 0.3f);
}

}  // namespace
}  // namespace tessel
