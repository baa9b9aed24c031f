// The pipeline scenarios every device backend runs: the production pipeline services over a real or virtual host,
// driven the way the audio thread drives them. Instantiated once per backend (see the *_backend_test.cpp files).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/app_handle.h"
#include "engine/engine_pipeline_services.h"
#include "engine/pipeline_runtime.h"
#include "graph/runtime_graph.h"
#include "pipeline_backend.h"
#include "support/recording_emitter.h"

namespace tessel::test {

class PipelineScenario : public ::testing::TestWithParam<BackendFactory> {
protected:
    void SetUp() override;
    void TearDown() override;

    AudioResult apply(const RuntimeGraph& graph);
    std::string temp_path(const std::string& name) const;

    std::unique_ptr<PipelineBackend> backend;
    std::shared_ptr<CountingHost> host;
    std::unique_ptr<EnginePipelineServices> services;
    std::shared_ptr<RecordingEmitter> emitter;
    AppHandle app;
    std::unique_ptr<PipelineRuntime> runtime;
    std::string folder;
    std::int64_t live_speakers_before = 0;
    std::size_t threads_before = 0;
};

}  // namespace tessel::test
