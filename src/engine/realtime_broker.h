// The process-wide real-time broker slot, read when a sink thread promotes itself.
// Installed once at start-up (or by a test fixture); read by promote_to_realtime.
#pragma once

#include <memory>

#include "core/realtime_broker.h"

namespace tessel {

// The process-wide broker; none installed means the direct request is the only one.
void install_realtime_broker(std::shared_ptr<RealtimeBroker> broker);
std::shared_ptr<RealtimeBroker> realtime_broker();

}  // namespace tessel
