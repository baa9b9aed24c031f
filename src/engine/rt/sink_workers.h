// Sink threads of the speaker, the hidden monitor output and network senders: their bodies (real-time priority
// around the block loop) and the openers the pipeline build calls for the monitor and network senders.
#pragma once

#include <cstdint>
#include <memory>

#include "core/expected.h"
#include "engine/rt/output_runtime.h"
#include "engine/rt/pacer_clock.h"
#include "engine/rt/sink_loops.h"

namespace tessel {

class RealtimeBroker;

// `broker` (may be null) is asked for real-time scheduling when the thread may not take it itself.
void run_speaker_sink(PlanInbox inbox, StopFlag stop, std::unique_ptr<BlockPacer> pacer, SpeakerSinkExtras extras,
                      RealtimeBroker* broker);
void run_monitor_sink(PlanInbox inbox, StopFlag stop, std::unique_ptr<BlockPacer> pacer, RealtimeBroker* broker);
void run_netsender_sink(PlanInbox inbox, StopFlag stop, std::unique_ptr<BlockPacer> pacer, RealtimeBroker* broker);

// Starts the thread "monitor" with a wall-clock pacer that never catches up.
// Fails with Stream "spawn monitor worker: {os error}"; nothing of the output stays.
Expected<SinkWorker, AudioError> open_monitor_output(ProcessingPlan first_plan,
                                                     PacerClock& clock = system_pacer_clock(),
                                                     RealtimeBroker* broker = nullptr);

// Starts the thread "netsender" with a wall-clock pacer that catches up to 8 block periods.
// Fails with Stream "spawn net sender worker: {os error}".
Expected<SinkWorker, AudioError> open_netsender_output(ProcessingPlan first_plan,
                                                       PacerClock& clock = system_pacer_clock(),
                                                       RealtimeBroker* broker = nullptr);

}  // namespace tessel
