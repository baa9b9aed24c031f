// Sink thread block loops. After the one fixed block buffer is made nothing here allocates, locks or logs;
// the only waits are the start delay and the pacer.
#include "engine/rt/sink_loops.h"

#include <time.h>

#include <thread>

#include "core/fixed_buffer.h"
#include "core/health_counters.h"
#include "engine/rt/sink_block_cost.h"
#include "effects/level_meter.h"
#include "engine/rt/mix_into.h"

namespace tessel {

namespace {

// real-time: the processor time this thread has used (a clock read, no lock or allocation).
std::uint64_t thread_cpu_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000'000ull + std::uint64_t(now.tv_nsec);
}

// real-time: from the second block on, no allocation. `deliver` hands each finished block on; each block's
// processor time is measured against its length in real time.
template <typename Deliver>
void sink_loop(PlanInbox& inbox, const std::atomic<bool>& stop, BlockPacer& pacer, Deliver deliver) {
    std::this_thread::sleep_for(SINK_START_DELAY);
    FixedBuffer block(inbox.plan.channels * BLOCK_FRAMES);
    for (;;) {
        adopt_new_plans(inbox);
        if (!pacer.wait_next_block(stop)) break;
        inbox.plan.block_run = pacer.block_run();
        const std::uint64_t started = thread_cpu_ns();
        run_inbox_block(inbox, block.data(), block.size());
        deliver(block);
        if (inbox.plan.sample_rate > 0)
            note_sink_block_cost(thread_cpu_ns() - started, BLOCK_FRAMES * 1'000'000'000ull / inbox.plan.sample_rate);
    }
}

}  // namespace

void block_sink_loop(PlanInbox& inbox, const std::atomic<bool>& stop, BlockPacer& pacer) {
    sink_loop(inbox, stop, pacer, [](FixedBuffer&) {});
}

void speaker_sink_loop(PlanInbox& inbox, const std::atomic<bool>& stop, BlockPacer& pacer, SpeakerSinkExtras& extras) {
    allow_plan_crossfade(inbox);  // what the speaker plays fades from a replaced plan
    sink_loop(inbox, stop, pacer, [&extras](FixedBuffer& block) {
        if (extras.meter) meter_block(*extras.meter, block.data(), block.size(), extras.channels);
        const std::size_t written =
            push_ring_samples(extras.ring, block, pipeline_health.SPEAKER_RING_OVERRUN_SAMPLES);
        // A device without channels never reaches the loop; guard the division all the same.
        if (extras.channels > 0 && extras.queued_frames)
            extras.queued_frames->fetch_add(std::int64_t(written / extras.channels), std::memory_order_release);
    });
}

}  // namespace tessel
