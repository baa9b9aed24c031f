// A system service that grants real-time scheduling to threads the process may not promote by itself.
// Implemented by a platform backend (rtkit); asked by promote_to_realtime when the direct request is refused.
#pragma once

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

}  // namespace tessel
