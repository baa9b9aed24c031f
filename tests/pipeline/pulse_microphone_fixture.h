// The fixture of the suites that play a microphone with a clock of its own (a pipe source fed by the test) through
// a pipeline on a private PulseAudio server: the server, the engine's services on its host, a runtime torn down at
// the end, and the emitter that keeps the pipeline's events.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/log.h"
#include "engine/engine_pipeline_services.h"
#include "engine/graph_apply.h"
#include "engine/pipeline_runtime.h"
#include "engine/teardown.h"
#include "platform/pulse/pulse_audio_host.h"
#include "support/pipe_microphone.h"
#include "support/pulse_server.h"
#include "support/recording_emitter.h"

namespace tessel::test {

class PulseMicrophoneFixture : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_console(false);
        std::string why;
        server = PulseServer::start(&why);
        ASSERT_TRUE(server) << why;
        host = make_pulse_audio_host();
        services = std::make_unique<EnginePipelineServices>(host);
        runtime = new_pipeline_runtime();
    }
    void TearDown() override {
        if (runtime) teardown_pipeline(std::move(runtime));
        microphone.reset();
    }
    AudioResult apply(const RuntimeGraph& graph) {
        return apply_runtime_graph(*runtime, graph, AppHandle(emitter), *services);
    }

    std::unique_ptr<PulseServer> server;
    std::shared_ptr<AudioHost> host;
    std::unique_ptr<EnginePipelineServices> services;
    std::unique_ptr<PipelineRuntime> runtime;
    std::unique_ptr<PipeMicrophone> microphone;
    std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
};

}  // namespace tessel::test
