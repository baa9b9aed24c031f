// The lifecycle and control scenarios on a private PulseAudio server.
#include "lifecycle_scenarios.h"
#include "pipeline/pulse_backend.h"

namespace tessel::test {
namespace {

INSTANTIATE_TEST_SUITE_P(Pulse, LifecycleScenario,
                         ::testing::Values(BackendFactory{"pulse", [](std::string* why) -> std::unique_ptr<PipelineBackend> {
                             return PulseBackend::start(why);
                         }}),
                         backend_name);

}  // namespace
}  // namespace tessel::test
