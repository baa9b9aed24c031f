// The test CLAP plug-in in a running pipeline on the virtual device host: the tone is heard through it, a
// parameter change is heard, its state is saved and restored across a reconcile that rebuilds the node, a failing
// plug-in leaves its node silent while the pipeline runs on, and a node that leaves the graph is reaped on the
// plug-in main loop's thread once its plan has been freed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "core/base64.h"
#include "effects/apply_effect_params.h"
#include "plugin_pipeline_fixture.h"
#include "test_fx_library.h"

namespace tessel::test {
namespace {

using namespace std::chrono_literals;

RuntimeEffectNode plugin_node(const std::string& id, const std::string& plugin_id,
                              std::optional<std::string> state = std::nullopt) {
    return plugin_node_of(PluginFormat::Clap, test_fx_path(), id, plugin_id, std::move(state));
}

class ClapPipelineTest : public PluginPipelineFixture {
protected:
    void configure(PluginHostingConfig& config) override {
        config.clap_environment.getenv = [](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "CLAP_PATH") return test_fx_folder();
            return std::nullopt;
        };
    }
};

// The tone's RMS is 0.354 at gain 1 and 0.088 at gain 0.25.
TEST_F(ClapPipelineTest, GainIsHeardChangesLiveAndItsStateSurvivesARebuild) {
    ASSERT_TRUE(apply_runtime_graph(*runtime, graph_with(plugin_node("p", "tessel.test.gain")), app, *services).ok());
    ASSERT_TRUE(rms_settles_between(0.3, 0.4)) << speaker_rms();

    apply_effect_params(runtime->effects, "p", read_effect_update(nlohmann::json{{"pluginParams", {{"7", 0.25}}}}),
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
    drop_plugin_node_and_free_its_plan();
    ASSERT_TRUE(eventually([&] { return probe_value(&test_fx_probe::destroyed) == destroyed + 1; }));
    EXPECT_EQ(probe_value(&test_fx_probe::destroy_thread), thread_probe_id(loop.thread_id()));
    EXPECT_TRUE(rms_settles_between(0.3, 0.4));
}

}  // namespace
}  // namespace tessel::test
