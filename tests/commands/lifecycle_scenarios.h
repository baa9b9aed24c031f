// The lifecycle and running-pipeline control commands against the real engine on one device backend: the audio
// thread over the production pipeline services, reached only through the dispatcher. Instantiated per backend
// (virtual in the unit suite, PulseAudio under the `pulse` label).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "command_harness.h"
#include "engine/engine_pipeline_services.h"
#include "pipeline/pipeline_backend.h"

namespace tessel::test {

class LifecycleScenario : public ::testing::TestWithParam<BackendFactory> {
protected:
    void SetUp() override;
    void TearDown() override;

    // mic -> level meter "meter" -> speaker
    nlohmann::json metered_graph() const;

    std::unique_ptr<PipelineBackend> backend;
    std::unique_ptr<EnginePipelineServices> services;
    std::unique_ptr<CommandHarness> harness;
    std::string folder;
};

}  // namespace tessel::test
