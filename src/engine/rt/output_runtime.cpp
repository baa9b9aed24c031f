// Plan hand-over on both sides of an output runtime.
// The sink side moves plans without allocating; the audio side frees what comes back.
#include "engine/rt/output_runtime.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/rt/mix_into.h"
#include "engine/rt/run_plan_block.h"

namespace tessel {

std::pair<PlanRingProducer, PlanRingConsumer> new_plan_ring(std::size_t capacity) {
    return new_spsc_queue<ProcessingPlan>(capacity);
}

std::pair<PlanInbox, PlanFeed> open_output_runtime(ProcessingPlan first_plan) {
    auto [new_prod, new_cons] = new_plan_ring(PLAN_RING_CAPACITY);
    auto [ret_prod, ret_cons] = new_plan_ring(RETURN_RING_CAPACITY);
    PlanInbox inbox{std::move(first_plan), std::move(new_cons), std::move(ret_prod)};
    PlanFeed feed{std::move(new_prod), std::move(ret_cons)};
    return {std::move(inbox), std::move(feed)};
}

namespace {
// real-time: lowers the reader count of every remote source of a plan leaving service.
void release_stream_registrations(ProcessingPlan& plan) {
    for (auto& step : plan.steps)
        if (auto* s = std::get_if<RemoteSource>(&step))
            if (s->consumer) s->consumer->release_reader_registration();
}
}  // namespace

namespace {

// real-time: the reading end of `old` moves to `source`, which hands its own back.
void take_reading_end(RingSource& source, RingSource& old) {
    std::swap(source.ring, old.ring);
    old.handed_on = true;
    source.seen_generation = old.seen_generation;
    source.last_read = old.last_read;
    source.online = old.online;
    source.reading = old.reading;
    source.first_block = old.first_block;
    source.level_after = old.level_after;
    source.largest_delivery = old.largest_delivery;
    source.empty_blocks = old.empty_blocks;
    source.fills_ring = old.fills_ring;
    const bool same_conversion = old.source_rate == source.source_rate && old.output_rate == source.output_rate &&
                                 old.channels == source.channels &&
                                 old.resampler.has_value() == source.resampler.has_value();
    if (!same_conversion) return;
    std::swap(source.pending, old.pending);
    std::swap(source.fifo, old.fifo);
    std::swap(source.resampler, old.resampler);
    // The steering goes on where it was: the drift it learned, its window and whether it still primes.
    if (source.steering && old.steering) {
        std::swap(source.steering, old.steering);
        source.priming = old.priming;
        source.lead_in = old.lead_in;
        source.starved = old.starved;
        source.applied_relative = old.applied_relative;
        if (source.read_speed && old.read_speed)
            source.read_speed->store(old.read_speed->load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
}

}  // namespace

// real-time: string compares only.
RingSource* only_ring_source(ProcessingPlan& plan, std::string_view source_id, bool cut) {
    if (source_id.empty()) return nullptr;
    RingSource* found = nullptr;
    for (auto& step : plan.steps) {
        auto* source = std::get_if<RingSource>(&step);
        if (!source || source->cut != cut || source->source_id != source_id) continue;
        if (found) return nullptr;
        found = source;
    }
    return found;
}

// real-time: string compares only.
FeedTap* find_feed_tap(ProcessingPlan& plan, std::string_view node_id, std::string_view reader) {
    for (auto& step : plan.steps)
        if (auto* node = std::get_if<NodeStep>(&step); node && node->node_id == node_id)
            for (auto& tap : node->taps)
                if (tap.reader == reader) return &tap;
    return nullptr;
}

// real-time: pointer and counter swaps and string compares only.
void carry_reading_ends(ProcessingPlan& replaced, ProcessingPlan& next) {
    for (auto& step : next.steps) {
        if (auto* source = std::get_if<RingSource>(&step); source && source->carry_reading) {
            source->carry_reading = false;
            if (RingSource* old = only_ring_source(replaced, source->source_id, source->cut)) take_reading_end(*source, *old);
        } else if (auto* node = std::get_if<NodeStep>(&step)) {
            for (auto& tap : node->taps) {
                if (!tap.carry) continue;
                tap.carry = false;
                if (FeedTap* old = find_feed_tap(replaced, node->node_id, tap.reader)) std::swap(tap.ring, old->ring);
            }
        }
    }
}

// real-time: two slot moves per plan; frees nothing.
void adopt_new_plans(PlanInbox& inbox) {
    // The plan the output faded from goes back first; until the ring has room for it no new plan is taken.
    if (inbox.replaced && !inbox.fading) {
        if (!inbox.returned_plans.try_push(*inbox.replaced)) return;
        inbox.replaced.reset();
    }
    while (inbox.returned_plans.has_room()) {
        auto next = inbox.new_plans.try_pop();
        if (!next) return;
        std::swap(inbox.plan, *next);
        carry_reading_ends(*next, inbox.plan);
        release_stream_registrations(*next);
        const bool heard = inbox.plan_ran;
        inbox.plan_ran = false;
        // Only a plan that was heard is faded from; one replaced before it ran goes straight back.
        if (heard && !inbox.fade_block.empty() && !inbox.replaced) {
            inbox.replaced.emplace(std::move(*next));
            inbox.fading = true;
            continue;
        }
        inbox.returned_plans.try_push(*next);  // cannot fail: room was checked and only this thread fills the ring
    }
}

void allow_plan_crossfade(PlanInbox& inbox) { inbox.fade_block = FixedBuffer(inbox.plan.channels * BLOCK_FRAMES); }

namespace {

// real-time: whether every source of `replaced` can still be heard beside `next`: a remote source only through the
// same stream consumer (whose block `next` pulls), and no ring sink (its output is not the block).
bool can_fade_from(ProcessingPlan& replaced, ProcessingPlan& next) {
    for (auto& step : replaced.steps) {
        if (std::holds_alternative<RingSink>(step)) return false;
        const auto* remote = std::get_if<RemoteSource>(&step);
        if (!remote) continue;
        bool matched = false;
        for (auto& other : next.steps)
            if (const auto* now = std::get_if<RemoteSource>(&other); now && now->consumer == remote->consumer) matched = true;
        if (!matched) return false;
    }
    return true;
}

}  // namespace

// real-time: a second plan run and one pass over the faded frames; no allocation.
void run_inbox_block(PlanInbox& inbox, float* out, std::size_t len) {
    run_plan_block(inbox.plan, out, len);
    inbox.plan_ran = true;
    if (!inbox.fading) return;
    inbox.fading = false;
    ProcessingPlan& replaced = *inbox.replaced;
    if (inbox.fade_block.size() != len || !can_fade_from(replaced, inbox.plan)) return;
    float* old = inbox.fade_block.data();
    run_replaced_plan_block(replaced, inbox.plan, old, len);
    const std::size_t channels = len / BLOCK_FRAMES;
    const std::size_t rate = inbox.plan.sample_rate > 0 ? inbox.plan.sample_rate : 48000;
    const std::size_t frames = std::clamp<std::size_t>(rate * PLAN_CROSSFADE_MS / 1000, 1, BLOCK_FRAMES);
    for (std::size_t k = 0; k < frames; ++k) {
        const float w = float(k) / float(frames);
        for (std::size_t ch = 0; ch < channels; ++ch) {
            float& x = out[k * channels + ch];
            x = old[k * channels + ch] + w * (x - old[k * channels + ch]);
        }
    }
}

AudioResult hand_over_plan(PlanFeed& feed, ProcessingPlan plan) {
    while (feed.returned_plans.try_pop()) {
    }
    if (!feed.new_plans.try_push(plan)) return AudioError::stream("worker swap queue full");
    return {};
}

}  // namespace tessel
