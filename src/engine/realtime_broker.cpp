// The process-wide real-time broker slot, installed at start-up and read when a sink thread promotes itself.
// Called by the application start-up (or a test fixture) and by promote_to_realtime.
#include "engine/realtime_broker.h"

#include "core/process_slot.h"

namespace tessel {
namespace {
ProcessSlot<RealtimeBroker> g_broker;
}  // namespace

void install_realtime_broker(std::shared_ptr<RealtimeBroker> broker) { g_broker.install(std::move(broker)); }

std::shared_ptr<RealtimeBroker> realtime_broker() { return g_broker.get(); }

}  // namespace tessel
