// The local candidates of a room's peers on their way to the signalling socket, as the candidate messages that carry
// them: each peer's forwarder puts its candidates in, the room's event channel hands them to the loop. The channel
// waits for them in a race with its other sources, so its wait takes nothing (ready()) and it takes with try_take()
// once the race is decided: a candidate a lost branch had taken would never be trickled.
#pragma once

#include "rtc/signaling/bounded_queue.h"
#include "rtc/signaling/signaling_messages.h"

namespace tessel::rtc {

using CandidateOutbox = BoundedQueue<CandidateOut>;

}  // namespace tessel::rtc
