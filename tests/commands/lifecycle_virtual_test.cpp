// The lifecycle and control scenarios on the virtual device backend.
#include "lifecycle_scenarios.h"
#include "pipeline/virtual_backend.h"

namespace tessel::test {
namespace {

INSTANTIATE_TEST_SUITE_P(Virtual, LifecycleScenario,
                         ::testing::Values(BackendFactory{"virtual", [](std::string*) -> std::unique_ptr<PipelineBackend> {
                             return std::make_unique<VirtualBackend>();
                         }}),
                         backend_name);

}  // namespace
}  // namespace tessel::test
