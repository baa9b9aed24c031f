// The lock-free hand-over of plans between the audio thread and a sink thread: two rings per output, new plans
// one way and replaced plans back, so plans are freed on the audio thread and no lock is shared.
#pragma once

#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "core/audio_error.h"
#include "core/audio_result.h"
#include "core/spsc_queue.h"
#include "engine/rt/block_pacer.h"
#include "engine/rt/processing_plan.h"

namespace tessel {

inline constexpr std::size_t PLAN_RING_CAPACITY = 2;
// The audio thread empties the return ring before each hand-over, so between two empties the sink thread returns at
// most the plans waiting then (PLAN_RING_CAPACITY) plus the one it was adopting while the audio thread emptied it.
inline constexpr std::size_t RETURN_RING_CAPACITY = PLAN_RING_CAPACITY + 1;

using PlanRingProducer = SpscProducer<ProcessingPlan>;
using PlanRingConsumer = SpscConsumer<ProcessingPlan>;

// A ring of `capacity` plan slots, both positions at 0.
std::pair<PlanRingProducer, PlanRingConsumer> new_plan_ring(std::size_t capacity);

// How long an output fades from a replaced plan to its new one, in milliseconds (at most one block).
inline constexpr std::size_t PLAN_CROSSFADE_MS = 5;

// The sink thread's half: the installed plan, new plans in, replaced plans out.
struct PlanInbox {
    ProcessingPlan plan;
    PlanRingConsumer new_plans;
    PlanRingProducer returned_plans;
    // An output whose block is heard (a speaker, a recorder) fades from the plan it replaces: the replaced plan
    // runs once more beside the new one into `fade_block` (allocated by allow_plan_crossfade; empty: plans are
    // switched at a block boundary), then waits in `replaced` until the return ring has room for it.
    FixedBuffer fade_block;
    std::optional<ProcessingPlan> replaced;
    bool fading = false;     // `replaced` is still to be run beside `plan`
    bool plan_ran = false;   // `plan` has run a block, so it has been heard
};

// The audio thread's half.
struct PlanFeed {
    PlanRingProducer new_plans;
    PlanRingConsumer returned_plans;
};

// The audio thread's handle on a monitor or network-sender sink thread.
struct SinkWorker {
    StopFlag stop;
    std::thread thread;
    PlanFeed feed;
};

// Makes both rings and installs `first_plan` in the inbox, so the sink thread starts without a hand-over.
std::pair<PlanInbox, PlanFeed> open_output_runtime(ProcessingPlan first_plan);

// Sink thread, before its first block: lets the output fade from a replaced plan to the new one (allocates the
// fade block for the installed plan's channel count).
void allow_plan_crossfade(PlanInbox& inbox);

// real-time: runs the installed plan for one block into `out` (`len` samples). In the first block after a plan
// that had been heard was replaced, also runs the replaced plan and fades linearly (equal gain) from its block to the
// new one over the first PLAN_CROSSFADE_MS; the replaced plan then goes back to the audio thread.
void run_inbox_block(PlanInbox& inbox, float* out, std::size_t len);

// real-time: sink thread, top of every block: installs every waiting plan in order and sends each replaced plan
// back, releasing its stream registrations. A plan is taken only while the return ring has room for the one it
// replaces, so a replaced plan (whose destructor may join offload threads) is never freed on the sink thread; a plan
// left waiting is taken at a later block. A heard plan replaced on an output that fades stays in the inbox for one
// block (run_inbox_block) and goes back at the next call, before any new plan is taken.
// Marked sources and feed taps take over their rings from the replaced plan (carry_reading_ends).
void adopt_new_plans(PlanInbox& inbox);

// real-time: every source of `next` marked carry_reading swaps its reading end with the replaced plan's source of
// the same input or cut node: the ring (unread samples) and the seek generation it has seen; when both convert
// between the same rates, also the samples staged between ring and output and the converter's state, so the
// output goes on exactly where the replaced plan stopped. Every feed tap marked carry swaps its writing end with
// the replaced plan's tap of the same node and reader, so the reading plan sees one unbroken ring. Without a
// match a mark is ignored.
void carry_reading_ends(ProcessingPlan& replaced, ProcessingPlan& next);

// real-time: the plan's one ring source reading `source_id` (an input, or a node when `cut`); null when it has
// none or more than one.
RingSource* only_ring_source(ProcessingPlan& plan, std::string_view source_id, bool cut);

// real-time: the tap through which the plan's step of `node_id` feeds the output `reader`, or null.
FeedTap* find_feed_tap(ProcessingPlan& plan, std::string_view node_id, std::string_view reader);

// Audio thread: frees every returned plan, then queues `plan`. A full ring drops the plan and fails with
// Stream "worker swap queue full".
AudioResult hand_over_plan(PlanFeed& feed, ProcessingPlan plan);

}  // namespace tessel
