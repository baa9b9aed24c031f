// Raising a device thread to real-time scheduling; see device_thread_priority.h.
// Called by the pulse stream callbacks (first callback) and the virtual audio host's clock thread.
#include "core/device_thread_priority.h"

#include <sched.h>

namespace tessel {

bool raise_to_device_thread_priority() {
    sched_param param{};
    param.sched_priority = DEVICE_THREAD_PRIORITY;
    return sched_setscheduler(0, SCHED_FIFO, &param) == 0;
}

}  // namespace tessel
