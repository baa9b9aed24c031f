// The scheduling of threads that stand for an audio device: a platform stream's callback thread and the
// virtual device's clock. Called once from each such thread (pulse streams, the virtual audio host).
#pragma once

namespace tessel {

// SCHED_FIFO priority of device threads: above the sink threads (10), so that a device is served before
// the blocks it will ask for next are made, as a platform's own audio threads are.
inline constexpr int DEVICE_THREAD_PRIORITY = 15;

// Puts the calling thread at DEVICE_THREAD_PRIORITY; false when the process may not, and the thread then
// stays at normal priority.
bool raise_to_device_thread_priority();

}  // namespace tessel
