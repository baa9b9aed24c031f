// The test CLAP plug-in in a running pipeline on the virtual device host: the tone is heard through it, a
// parameter change is heard, its state is saved and restored across a reconcile that rebuilds the node, a failing
// plug-in leaves its node silent while the pipeline runs on, and a node that leaves the graph is reaped on the
// plug-in main loop's thread once its plan has been freed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "core/base64.h"
#include "core/log.h"
#include "effects/apply_effect_params.h"
#include "engine/engine_pipeline_services.h"
#include "engine/graph_apply.h"
#include "engine/graph_builder.h"
#include "engine/pipeline_runtime.h"
#include "engine/teardown.h"
#include "platform/glib/glib_loop_thread.h"
#include "platform/virtual/virtual_audio_host.h"
#include "plugins/plugin_registry.h"
#include "support/eventually.h"
#include "support/recording_emitter.h"
#include "test_fx_library.h"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;

RuntimeEffectNode plugin_node(const std::string& id, const std::string& plugin_id,
                              std::optional<std::string> state = std::nullopt) {
    EffectSettings::Plugin p;
    p.node_id = id;
    p.format = PluginFormat::Clap;
    p.path = test_fx_path();
    p.plugin_id = plugin_id;
    p.state = std::move(state);
    return {id, EffectSettings{p}};
}

class ClapPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_console(false);
        log::clear_logs();
        host = std::make_shared<VirtualAudioHost>();
        host->add_device({DeviceKind::Input, "Mic", "Mic", 48000, 1, SampleFormat::F32, 480, std::nullopt});
        host->add_device({DeviceKind::Output, "Speakers", "Speakers", 48000, 2, SampleFormat::F32, 480, std::nullopt});
        host->set_default_device(DeviceKind::Output, "Speakers");
        host->set_input_signal("Mic", [](std::uint64_t frame, std::uint16_t) {
            return 0.5f * float(std::sin(2 * std::numbers::pi * 440.0 * double(frame) / 48000.0));
        });
        host->start_clock();
        services = std::make_unique<EnginePipelineServices>(host);
        emitter = std::make_shared<RecordingEmitter>();
        app = AppHandle(emitter);
        PluginHostingConfig config;
        config.clap_environment.getenv = [](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "CLAP_PATH") return test_fx_folder();
            return std::nullopt;
        };
        config.clap_environment.system_folders = {};
        registry = std::make_unique<PluginRegistry>(config);
        registry->attach_main_loop(loop.loop());
        runtime = new_pipeline_runtime(registry.get());
    }
    void TearDown() override {
        if (runtime) teardown_pipeline(std::move(runtime));
        registry.reset();
        services.reset();
        host->stop_clock();
    }

    // mic -> [g ->] p -> spk
    RuntimeGraph graph_with(RuntimeEffectNode p, bool gain_before = false) {
        RuntimeGraph g;
        g.inputs = {mic("mic", "Mic")};
        g.outputs = {speaker("spk", "Speakers")};
        if (gain_before) {
            g.nodes = {gain("g", 0.0f), std::move(p)};
            g.edges = {edge("mic", "g"), edge("g", g.nodes[1].id), edge(g.nodes[1].id, "spk")};
        } else {
            g.nodes = {std::move(p)};
            g.edges = {edge("mic", g.nodes[0].id), edge(g.nodes[0].id, "spk")};
        }
        return g;
    }

    // The speaker meter's RMS of channel 0 in the newest event after `from`; -1 without one.
    double speaker_rms(std::chrono::steady_clock::time_point from = {}) {
        double rms = -1.0;
        for (const auto& e : emitter->named("audio://meter"))
            if (e.at >= from && e.payload.value("nodeId", "") == "spk" && e.payload["rms"].is_array() &&
                !e.payload["rms"].empty())
                rms = e.payload["rms"][0].get<double>();
        return rms;
    }

    bool rms_settles_between(double low, double high, std::chrono::steady_clock::time_point from = {}) {
        return eventually([&] {
            const double rms = speaker_rms(from);
            return rms >= low && rms <= high;
        });
    }

    std::uint64_t speaker_blocks() {
        for (const auto& out : runtime->plan_outputs)
            if (out.name == "out=spk" && out.block_counter) return out.block_counter->load();
        return 0;
    }

    GlibLoopThread loop;
    std::shared_ptr<VirtualAudioHost> host;
    std::unique_ptr<EnginePipelineServices> services;
    std::shared_ptr<RecordingEmitter> emitter;
    AppHandle app;
    std::unique_ptr<PipelineRuntime> runtime;
    std::unique_ptr<PluginRegistry> registry;
};

// The tone's RMS is 0.354 at gain 1 and 0.088 at gain 0.25.
TEST_F(ClapPipelineTest, GainIsHeardChangesLiveAndItsStateSurvivesARebuild) {
    ASSERT_TRUE(apply_runtime_graph(*runtime, graph_with(plugin_node("p", "tessel.test.gain")), app, *services).ok());
    ASSERT_TRUE(rms_settles_between(0.3, 0.4)) << speaker_rms();

    apply_effect_params(runtime->effects, "p", nlohmann::json{{"pluginParams", {{"7", 0.25}}}},
                        registry.get());
    ASSERT_TRUE(rms_settles_between(0.07, 0.11)) << speaker_rms();

    PluginInstanceBackend* backend = registry->plugin_backend_for("p");
    ASSERT_NE(backend, nullptr);
    const auto state = backend->save_state("p");
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, "tessel.test.gain|VEZYMQAAAAAAANA/");

    // The node data now carries the state, and a node inserted before it rebuilds the plug-in's plan.
    // The new instance has processed once it has started (on the sink thread, at its first block).
    const auto started = probe_value(&test_fx_probe::started);
    ASSERT_TRUE(
        apply_runtime_graph(*runtime, graph_with(plugin_node("p", "tessel.test.gain", state), true), app, *services).ok());
    ASSERT_TRUE(eventually([&] { return probe_value(&test_fx_probe::started) == started + 1; }));
    const auto after_rebuild = std::chrono::steady_clock::now();
    ASSERT_TRUE(rms_settles_between(0.07, 0.11, after_rebuild)) << speaker_rms(after_rebuild);
    EXPECT_FALSE(speaker_rms(after_rebuild) > 0.2);  // never back at the default gain

    // Once the first instance's plan has been freed (at the next edit's hand-over) and the instance reaped, the
    // rebuilt instance answers for the node.
    const auto destroyed = probe_value(&test_fx_probe::destroyed);
    ASSERT_TRUE(apply_runtime_graph(*runtime, graph_with(plugin_node("p", "tessel.test.gain", state)), app, *services).ok());
    ASSERT_TRUE(eventually([&] { return probe_value(&test_fx_probe::destroyed) == destroyed + 1; }));
    EXPECT_EQ(backend->instance_status("p"), (PluginStatus{test_fx_path(), true}));
    EXPECT_EQ(backend->save_state("p"), state);
}

TEST_F(ClapPipelineTest, AFailingPluginLeavesItsNodeSilentAndThePipelineRunning) {
    ASSERT_TRUE(
        apply_runtime_graph(*runtime, graph_with(plugin_node("p", "tessel.test.fail-activate")), app, *services).ok());
    const auto logs = log::get_logs();
    const auto failed = std::find_if(logs.begin(), logs.end(), [](const log::LogEntry& e) {
        return e.message.rfind("plugin failed to load", 0) == 0;
    });
    ASSERT_NE(failed, logs.end());
    EXPECT_NE(failed->message.find("error=\"activate tessel.test.fail-activate: activate returned false\""),
              std::string::npos)
        << failed->message;
    EXPECT_EQ(registry->plugin_backend_for("p"), nullptr);
    const auto blocks = speaker_blocks();
    ASSERT_TRUE(eventually([&] { return speaker_blocks() > blocks + 20; }));
    EXPECT_TRUE(rms_settles_between(0.0, 0.0));

    // A plug-in whose process call fails passes its blocks on as they came.
    ASSERT_TRUE(
        apply_runtime_graph(*runtime, graph_with(plugin_node("p", "tessel.test.process-error")), app, *services).ok());
    EXPECT_TRUE(rms_settles_between(0.3, 0.4)) << speaker_rms();
}

TEST_F(ClapPipelineTest, ANodeThatLeavesTheGraphIsReapedOnTheLoopThread) {
    ASSERT_TRUE(apply_runtime_graph(*runtime, graph_with(plugin_node("p", "tessel.test.gain")), app, *services).ok());
    ASSERT_TRUE(rms_settles_between(0.3, 0.4));
    const auto destroyed = probe_value(&test_fx_probe::destroyed);
    RuntimeGraph direct;
    direct.inputs = {mic("mic", "Mic")};
    direct.outputs = {speaker("spk", "Speakers")};
    direct.edges = {edge("mic", "spk")};
    ASSERT_TRUE(apply_runtime_graph(*runtime, direct, app, *services).ok());
    // The replaced plan comes back to the audio thread once the sink has taken the new one, and is freed at the
    // next hand-over: another edit.
    const auto blocks = speaker_blocks();
    ASSERT_TRUE(eventually([&] { return speaker_blocks() > blocks + 3; }));
    RuntimeGraph with_gain = direct;
    with_gain.nodes = {gain("g", 0.0f)};
    with_gain.edges = {edge("mic", "g"), edge("g", "spk")};
    ASSERT_TRUE(apply_runtime_graph(*runtime, with_gain, app, *services).ok());
    ASSERT_TRUE(eventually([&] { return probe_value(&test_fx_probe::destroyed) == destroyed + 1; }));
    EXPECT_EQ(probe_value(&test_fx_probe::destroy_thread), thread_probe_id(loop.thread_id()));
    EXPECT_TRUE(rms_settles_between(0.3, 0.4));
}

}  // namespace
}  // namespace tessel::test
