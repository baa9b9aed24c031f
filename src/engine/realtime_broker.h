// A system service that grants real-time scheduling to threads the process may not promote by itself.
// Installed once at start-up (or by a test fixture); asked by promote_to_realtime when the direct request is refused.
#pragma once

#include <memory>
#include <string>

#include "core/expected.h"

namespace tessel {

class RealtimeBroker {
public:
    virtual ~RealtimeBroker() = default;
    // Asks for real-time scheduling of the calling thread at `priority`, or at the highest priority the service
    // allows when that is lower. Returns the priority granted, or the error text (naming the service). Returns
    // within the broker's own time bound, whether the service answers or not.
    virtual Expected<int, std::string> make_current_thread_realtime(int priority) = 0;
};

// The process-wide broker; none installed means the direct request is the only one.
void install_realtime_broker(std::shared_ptr<RealtimeBroker> broker);
std::shared_ptr<RealtimeBroker> realtime_broker();

}  // namespace tessel
