// The test VST3 plug-in in a running pipeline on the virtual device host: the tone is heard through it, a live
// parameter change and an edit made in the plug-in are heard, its state text survives a reconcile that rebuilds
// the node, a plug-in that refuses every layout leaves its node silent, and a node that leaves the graph is
// reaped on the plug-in main loop's thread.
#include <gtest/gtest.h>

#include "effects/apply_effect_params.h"
#include "plugin_pipeline_fixture.h"
#include "test_fx_library.h"
#include "test_vst3_library.h"

namespace tessel::test {
namespace {

RuntimeEffectNode vst3_node(const std::string& id, const std::string& plugin_id,
                            std::optional<std::string> state = std::nullopt) {
    return plugin_node_of(PluginFormat::Vst3, test_vst3_bundle(), id, plugin_id, std::move(state));
}

class Vst3PipelineTest : public PluginPipelineFixture {
protected:
    void configure(PluginHostingConfig& config) override {
        config.vst3_environment.system_folders = {test_vst3_folder()};
    }
};

// The tone's RMS is 0.354 at gain 1 (normalised 0.5) and 0.088 at gain 0.25 (normalised 0.125).
TEST_F(Vst3PipelineTest, GainIsHeardChangesLiveAndItsStateSurvivesAReconcile) {
    ASSERT_TRUE(apply_runtime_graph(*runtime, graph_with(vst3_node("p", VST3_FX)), app, *services).ok());
    ASSERT_TRUE(rms_settles_between(0.3, 0.4)) << speaker_rms();

    apply_effect_params(runtime->effects, "p", read_effect_update(nlohmann::json{{"pluginParams", {{"0", 0.125}}}}), registry.get());
    ASSERT_TRUE(rms_settles_between(0.07, 0.11)) << speaker_rms();
    PluginInstanceBackend* backend = registry->plugin_backend_for("p");
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->instance_params("p")[0].value, 0.125);  // the controller took it too

    // An edit in the plug-in's own editor goes through the node's ring.
    ASSERT_EQ(tvst_edit(0, 0.25), 0);
    ASSERT_TRUE(rms_settles_between(0.15, 0.2)) << speaker_rms();

    const auto state = backend->save_state("p");
    ASSERT_TRUE(state);
    ASSERT_EQ(state->rfind(std::string(VST3_FX) + "|", 0), 0u);
    const auto freed = tvst_value(&tvst_probe::components_freed);
    ASSERT_TRUE(apply_runtime_graph(*runtime, graph_with(vst3_node("p", VST3_FX, state), true), app, *services).ok());
    const auto after_rebuild = std::chrono::steady_clock::now();
    ASSERT_TRUE(rms_settles_between(0.15, 0.2, after_rebuild)) << speaker_rms(after_rebuild);
    EXPECT_FALSE(speaker_rms(after_rebuild) > 0.3);  // never back at the default gain

    // Once the first instance's plan is freed and reaped, the rebuilt instance answers with the same state.
    ASSERT_TRUE(apply_runtime_graph(*runtime, graph_with(vst3_node("p", VST3_FX, state)), app, *services).ok());
    ASSERT_TRUE(eventually([&] { return tvst_value(&tvst_probe::components_freed) >= freed + 1; }));
    EXPECT_EQ(backend->instance_status("p"), (PluginStatus{test_vst3_bundle(), true}));
    const auto again = backend->save_state("p");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->substr(0, again->find('.')), state->substr(0, state->find('.')));  // the component's part
}

TEST_F(Vst3PipelineTest, APluginThatRefusesEveryLayoutLeavesItsNodeSilent) {
    ASSERT_TRUE(apply_runtime_graph(*runtime, graph_with(vst3_node("p", VST3_REFUSER)), app, *services).ok());
    const auto logs = log::get_logs();
    const auto failed = std::find_if(logs.begin(), logs.end(), [](const log::LogEntry& e) {
        return e.message.rfind("plugin failed to load", 0) == 0;
    });
    ASSERT_NE(failed, logs.end());
    EXPECT_NE(failed->message.find("-channel and a stereo bus layout"), std::string::npos) << failed->message;
    EXPECT_EQ(registry->plugin_backend_for("p"), nullptr);
    const auto blocks = speaker_blocks();
    ASSERT_TRUE(eventually([&] { return speaker_blocks() > blocks + 20; }));
    EXPECT_TRUE(rms_settles_between(0.0, 0.0));
}

TEST_F(Vst3PipelineTest, ANodeThatLeavesTheGraphIsReapedOnTheLoopThread) {
    ASSERT_TRUE(apply_runtime_graph(*runtime, graph_with(vst3_node("p", VST3_FX)), app, *services).ok());
    ASSERT_TRUE(rms_settles_between(0.3, 0.4));
    const auto freed = tvst_value(&tvst_probe::components_freed);
    drop_plugin_node_and_free_its_plan();
    ASSERT_TRUE(eventually([&] { return tvst_value(&tvst_probe::components_freed) == freed + 1; }));
    EXPECT_EQ(tvst_value(&tvst_probe::free_thread), thread_probe_id(loop.thread_id()));
    EXPECT_TRUE(rms_settles_between(0.3, 0.4));
}

}  // namespace
}  // namespace tessel::test
