// A running pipeline on the virtual device host with a plug-in node between the microphone's tone and the
// speaker, the plug-in main loop on a GLib thread, and the speaker meter read back: shared by the CLAP and VST3
// pipeline tests.
#pragma once

#include <gtest/gtest.h>

#include "core/log.h"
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
#include "support/virtual_tone_host.h"

namespace tessel::test {

inline RuntimeEffectNode plugin_node_of(PluginFormat format, const std::string& path, const std::string& id,
                                        const std::string& plugin_id, std::optional<std::string> state) {
    EffectSettings::Plugin p;
    p.node_id = id;
    p.format = format;
    p.path = path;
    p.plugin_id = plugin_id;
    p.state = std::move(state);
    return {id, EffectSettings{p}};
}

class PluginPipelineFixture : public ::testing::Test {
protected:
    // The plug-in folders the registry searches (policy and scans).
    virtual void configure(PluginHostingConfig& config) = 0;

    void SetUp() override {
        log::set_console(false);
        log::clear_logs();
        host = virtual_tone_host();
        host->start_clock();
        services = std::make_unique<EnginePipelineServices>(host);
        emitter = std::make_shared<RecordingEmitter>();
        app = AppHandle(emitter);
        PluginHostingConfig config;
        config.clap_environment.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        config.clap_environment.system_folders = {};
        config.vst3_environment = config.clap_environment;
        configure(config);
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

    // Takes the plug-in node out of the graph and makes the audio thread free the plan that ran it: the replaced
    // plan comes back once the sink has taken the new one, and is freed at the next hand-over (another edit).
    void drop_plugin_node_and_free_its_plan() {
        RuntimeGraph direct;
        direct.inputs = {mic("mic", "Mic")};
        direct.outputs = {speaker("spk", "Speakers")};
        direct.edges = {edge("mic", "spk")};
        ASSERT_TRUE(apply_runtime_graph(*runtime, direct, app, *services).ok());
        const auto blocks = speaker_blocks();
        ASSERT_TRUE(eventually([&] { return speaker_blocks() > blocks + 3; }));
        RuntimeGraph with_gain = direct;
        with_gain.nodes = {gain("g", 0.0f)};
        with_gain.edges = {edge("mic", "g"), edge("g", "spk")};
        ASSERT_TRUE(apply_runtime_graph(*runtime, with_gain, app, *services).ok());
    }

    GlibLoopThread loop;
    std::shared_ptr<VirtualAudioHost> host;
    std::unique_ptr<EnginePipelineServices> services;
    std::shared_ptr<RecordingEmitter> emitter;
    AppHandle app;
    std::unique_ptr<PipelineRuntime> runtime;
    std::unique_ptr<PluginRegistry> registry;
};

}  // namespace tessel::test
