// The pipeline scenarios on a private PulseAudio server.
#include "pipeline_scenarios.h"
#include "pulse_backend.h"

namespace tessel::test {
namespace {

INSTANTIATE_TEST_SUITE_P(Pulse, PipelineScenario,
                         ::testing::Values(BackendFactory{"pulse", [](std::string* why) -> std::unique_ptr<PipelineBackend> {
                             return PulseBackend::start(why);
                         }}),
                         backend_name);

}  // namespace
}  // namespace tessel::test
