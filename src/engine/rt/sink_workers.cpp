// Sink thread bodies and the monitor / network-sender openers.
// Real-time promotion is undone on every way out of the loop, a fault that unwinds the thread included.
#include "engine/rt/sink_workers.h"

#include <string>
#include <system_error>

#include "core/thread_name.h"
#include "engine/rt/realtime_priority.h"
#include "engine/rt/wall_clock_pacer.h"

namespace tessel {

namespace {

// Demotes when the thread body leaves its scope, whichever way it leaves.
class RealtimeScope {
public:
    // Promotion runs on the constructing thread, so the object has to be created inside the thread
    // body it covers.
    RealtimeScope(std::string_view worker, std::uint32_t rate, RealtimeBroker* broker)
        : handle_(promote_to_realtime(worker, rate, broker)) {}
    ~RealtimeScope() { demote_from_realtime(handle_); }
    // A copy would demote through the same handle a second time.
    RealtimeScope(const RealtimeScope&) = delete;
    RealtimeScope& operator=(const RealtimeScope&) = delete;

private:
    std::optional<RealtimeHandle> handle_;
};

// Both outputs differ only in lag limit, names and body. The pacer keeps the address of `clock`
// and the thread keeps the raw `broker` pointer, so both must outlive the thread.
template <typename Body>
Expected<SinkWorker, AudioError> open_wall_clock_output(ProcessingPlan first_plan, PacerClock& clock,
                                                        std::uint32_t lag_periods, RealtimeBroker* broker,
                                                        const char* thread_name, const char* error_prefix, Body body) {
    auto stop = new_stop_flag();
    // Read before the plan is moved into the runtime on the next line.
    const std::uint32_t rate = first_plan.sample_rate;
    auto [inbox, feed] = open_output_runtime(std::move(first_plan));
    auto pacer = std::make_unique<WallClockPacer>(rate, lag_periods, clock);
    try {
        // `stop` is copied, since the returned worker needs it too to end the loop; the inbox and
        // pacer move in and belong to the thread alone.
        std::thread thread = spawn_named(thread_name, [inbox = std::move(inbox), stop, pacer = std::move(pacer),
                                                        broker, body]() mutable {
            // Moving out of the captures needs the `mutable` lambda and is fine because the thread
            // runs it once.
            body(std::move(inbox), std::move(stop), std::move(pacer), broker);
        });
        return SinkWorker{std::move(stop), std::move(thread), std::move(feed)};
    } catch (const std::system_error& e) {
        return Unexpected(AudioError::stream(std::string(error_prefix) + e.what()));
    }
}

}  // namespace

void run_speaker_sink(PlanInbox inbox, StopFlag stop, std::unique_ptr<BlockPacer> pacer, SpeakerSinkExtras extras,
                      RealtimeBroker* broker) {
    // Declared before the loop starts, so the start delay and each block run inside the scope; it
    // ends before the parameters are destroyed.
    RealtimeScope realtime("speaker", pacer->sample_rate(), broker);
    speaker_sink_loop(inbox, *stop, *pacer, extras);
}

void run_monitor_sink(PlanInbox inbox, StopFlag stop, std::unique_ptr<BlockPacer> pacer, RealtimeBroker* broker) {
    RealtimeScope realtime("monitor", pacer->sample_rate(), broker);
    block_sink_loop(inbox, *stop, *pacer);
}

void run_netsender_sink(PlanInbox inbox, StopFlag stop, std::unique_ptr<BlockPacer> pacer, RealtimeBroker* broker) {
    RealtimeScope realtime("netsender", pacer->sample_rate(), broker);
    block_sink_loop(inbox, *stop, *pacer);
}

Expected<SinkWorker, AudioError> open_monitor_output(ProcessingPlan first_plan, PacerClock& clock,
                                                     RealtimeBroker* broker) {
    // With a limit of 0, a block that starts past its deadline restarts the schedule from the
    // current time.
    return open_wall_clock_output(std::move(first_plan), clock, MONITOR_LAG_PERIODS, broker, "monitor",
                                  "spawn monitor worker: ", run_monitor_sink);
}

Expected<SinkWorker, AudioError> open_netsender_output(ProcessingPlan first_plan, PacerClock& clock,
                                                       RealtimeBroker* broker) {
    // At 48000 Hz a period is about 21.3 ms, so up to about 170.7 ms of lag keeps the old
    // schedule: after a 100 ms delay, blocks run without sleeping until the deadline is ahead
    // again.
    return open_wall_clock_output(std::move(first_plan), clock, NETSENDER_LAG_PERIODS, broker, "netsender",
                                  "spawn net sender worker: ", run_netsender_sink);
}

}  // namespace tessel
