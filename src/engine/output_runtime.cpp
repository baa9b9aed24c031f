// Plan hand-over on both sides of an output runtime.
// The sink side moves plans without allocating; the audio side frees what comes back.
#include "engine/output_runtime.h"

namespace tessel {

std::pair<PlanRingProducer, PlanRingConsumer> new_plan_ring(std::size_t capacity) {
    return new_spsc_queue<ProcessingPlan>(capacity);
}

std::pair<PlanInbox, PlanFeed> open_output_runtime(ProcessingPlan first_plan) {
    auto [new_prod, new_cons] = new_plan_ring(PLAN_RING_CAPACITY);
    auto [ret_prod, ret_cons] = new_plan_ring(PLAN_RING_CAPACITY);
    PlanInbox inbox{std::move(first_plan), std::move(new_cons), std::move(ret_prod)};
    PlanFeed feed{std::move(new_prod), std::move(ret_cons)};
    return {std::move(inbox), std::move(feed)};
}

namespace {
// real-time: lowers the reader count of every stream source of a plan leaving service.
void release_stream_registrations(ProcessingPlan& plan) {
    for (auto& step : plan.steps)
        if (auto* s = std::get_if<StreamSource>(&step))
            if (s->consumer) s->consumer->release_reader_registration();
}
}  // namespace

// real-time: two slot moves per plan; frees a plan only when the return ring is full.
void adopt_new_plans(PlanInbox& inbox) {
    while (auto next = inbox.new_plans.try_pop()) {
        std::swap(inbox.plan, *next);
        release_stream_registrations(*next);
        inbox.returned_plans.try_push(*next);  // when full, the old plan is dropped with `next`
    }
}

std::optional<AudioError> hand_over_plan(PlanFeed& feed, ProcessingPlan plan) {
    while (feed.returned_plans.try_pop()) {
    }
    if (!feed.new_plans.try_push(plan)) return AudioError::stream("worker swap queue full");
    return std::nullopt;
}

}  // namespace tessel
