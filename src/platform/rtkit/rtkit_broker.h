// Real-time scheduling granted by the RealtimeKit daemon (rtkit) over D-Bus, for desktop sessions where the
// process may not take SCHED_FIFO itself. Made at start-up by the application context and handed to the sink threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/realtime_broker.h"

namespace tessel {

struct RtkitOptions {
    // The D-Bus address of the bus the daemon is on; empty means the system bus.
    std::string bus_address;
    // The bound on one whole request (properties, resource limit and the grant), answered or not.
    std::chrono::milliseconds timeout{500};
};

// Connects to the bus now, off the sink threads. A failed connection is not an error here: every request then
// answers with the connection's error text.
std::shared_ptr<RealtimeBroker> open_rtkit_broker(const RtkitOptions& options = {});

}  // namespace tessel
