// The two passes of a block: ring and remote sources fill their outputs (trim, resample, stage, count),
// node steps sum their inputs and run their processors, ring sinks push their ports, feeds mix the block.
#include "engine/rt/run_plan_block.h"

#include <algorithm>
#include <cstring>

#include "core/health_counters.h"
#include "core/realtime_log.h"
#include "effects/level_meter.h"
#include "effects/param_cell.h"
#include "engine/rt/mix_into.h"
#include "engine/rt/output_runtime.h"
#include "dsp/fill_steering.h"

namespace tessel {

namespace {

constexpr const char* PLAN_BLOCK_LOG_TARGET = "qova_tessel_lib::audio::pipeline::dag";
constexpr std::size_t CYCLE_FRAMES = 256;
constexpr std::size_t TRIM_MAX_FRAMES = 64;
constexpr std::size_t CROSSFADE_FRAMES = 32;

void zero(FixedBuffer& v) { std::fill(v.begin(), v.end(), 0.0f); }

void add(const SharedCounter& c, std::uint64_t n) {
    if (c && n) c->fetch_add(n, std::memory_order_relaxed);
}

// real-time: copies channel `ch` (clamped) of an interleaved buffer of `c` channels into a mono buffer.
void copy_channel(const float* src, std::size_t c, std::size_t ch, float* dst, std::size_t dst_stride,
                  std::size_t dst_offset) {
    ch = std::min(ch, c - 1);
    for (std::size_t k = 0; k < BLOCK_FRAMES; ++k) dst[k * dst_stride + dst_offset] = src[k * c + ch];
}

// real-time: fills named outputs from a buffer of `c` channels: "st<N>" a stereo copy, "ch<N>" a mono copy.
void fill_named_outputs(std::vector<NamedOutput>& named, const float* src, std::size_t c) {
    if (c == 0) return;
    for (auto& out : named) {
        const auto& handle = out.channels;
        if (!handle) continue;
        if (handle->width == 2 && out.buffer.size() >= 2 * BLOCK_FRAMES) {
            copy_channel(src, c, handle->first, out.buffer.data(), 2, 0);
            copy_channel(src, c, handle->first + 1, out.buffer.data(), 2, 1);
        } else if (out.buffer.size() >= BLOCK_FRAMES) {
            copy_channel(src, c, handle->first, out.buffer.data(), 1, 0);
        }
    }
}

void drain_source(RingSource& s) {
    s.ring.discard_all();
    s.pending.clear();
    s.fifo.clear();
    if (s.steering) {
        s.priming = true;
        s.steering->restart_window();
    }
    s.level_after = 0;
    zero(s.output);
    for (auto& n : s.named_outputs) zero(n.buffer);
}

// real-time: reads up to `n` samples from the ring, appending them to `v` within its capacity.
std::size_t read_append(SampleRingConsumer& ring, FixedBuffer& v, std::size_t n) {
    const std::size_t base = v.size();
    n = std::min(n, v.capacity() - base);
    v.resize(base + n);
    const std::size_t got = ring.read(v.data() + base, n);
    v.resize(base + got);
    return got;
}

// real-time: drops `drop` ring samples (whole frames) behind a 32-frame crossfade from the frames before them to
// the frames after them; the crossfaded frames go on in `pending`. The ring must hold drop + 64 frames.
void crossfaded_skip(RingSource& s, std::size_t drop) {
    const std::size_t c = s.channels;
    const std::size_t fade = CROSSFADE_FRAMES * c;
    s.crossfade.resize(fade);
    s.ring.read(s.crossfade.data(), fade);
    s.ring.skip(drop);
    const std::size_t base = s.pending.size();
    read_append(s.ring, s.pending, fade);
    for (std::size_t k = 0; k < CROSSFADE_FRAMES; ++k) {
        const float w = std::min(float(k) / 31.0f, 1.0f);
        for (std::size_t j = 0; j < c; ++j) {
            float& x = s.pending[base + k * c + j];
            x = w * x + (1.0f - w) * s.crossfade[k * c + j];
        }
    }
    add(s.consumed_samples, 2 * fade + drop);
    add(s.trimmed_samples, drop + fade);
    pipeline_health.SOURCE_TRIM_DROPPED_SAMPLES.fetch_add(drop + fade, std::memory_order_relaxed);
    s.last_read = std::chrono::steady_clock::now();
}

// real-time: shrinks a backlog that grew past four blocks by at most 64 frames behind a 32-frame crossfade. A cut's
// producer writes whole blocks of 1024 frames: its backlog is measured against at least one such block, or an
// upsampling reader (which needs less than a block of it per block) would trim every block it is fed.
void trim_backlog(RingSource& s, std::size_t depth) {
    const std::size_t c = s.channels;
    const std::size_t target = s.cut ? std::max(s.trim_target, c * BLOCK_FRAMES) : s.trim_target;
    if (depth <= 4 * target) return;
    std::size_t drop = std::min(TRIM_MAX_FRAMES * c, depth - 2 * target);
    drop -= drop % c;
    if (drop == 0 || depth < drop + TRIM_MAX_FRAMES * c) return;
    crossfaded_skip(s, drop);
}

// real-time: input frames a steered source holds: in the ring, waiting for a chunk, and converted in the FIFO.
std::size_t held_frames(RingSource& s, std::size_t ring_samples) {
    const std::size_t c = s.channels;
    const double converted = double(s.fifo.count() / c) * double(s.source_rate) / double(std::max(s.output_rate, 1u));
    return (ring_samples + s.pending.size()) / c + std::size_t(converted);
}

// real-time: a steered source's step before it fills its block: primes (false: the block stays silent), or
// reports its fill to the steering, skips a backlog the steering hands back and passes the speed to the resampler.
// `run` says how many blocks the sink runs now, and whether they fill its device's buffer.
bool steer_source(RingSource& s, const SinkBlockRun& run) {
    const bool first = s.first_block;
    s.first_block = false;
    if (!s.reading) {  // the producer feeds the ring from now on
        s.ring.set_reading(true);
        s.reading = true;
    }
    FillSteering& steering = *s.steering;
    const std::size_t c = s.channels;
    // The ring gathered until now: the largest of the deliveries that came meanwhile is the device's period.
    bool deliveries_known = !first;
    if (first) {
        s.ring.set_gathering(false);
        if (const std::size_t gathered = s.ring.largest_gathered() / c; gathered > 0) {
            s.largest_delivery = std::max(s.largest_delivery, std::min(gathered, s.ring.capacity() / (8 * c)));
            deliveries_known = true;
        }
    }
    const std::size_t depth = s.ring.available();
    const bool arrived = !first && depth > s.level_after;
    // What the device hands over at once; not counted while it catches up after having left the reader dry.
    // A reader that waited long for its first block (a speaker whose device took a while to start) sees what
    // piled up meanwhile as one delivery: no delivery counts for more than an eighth of the ring (a device period
    // of 4,096 frames at 192 kHz, or 6,000 frames of a one-second ring).
    if (arrived && !(s.priming && s.online))
        s.largest_delivery =
            std::max(s.largest_delivery, std::min((depth - s.level_after) / c, s.ring.capacity() / (8 * c)));
    const std::size_t held = held_frames(s, depth);
    const bool full = depth >= s.ring.capacity() / 4 * 3;
    if (s.priming && full && !s.fills_ring) {
        // A ring that filled up while the reader waited has lost what came after: it starts again from what comes
        // next, so that the output begins on one unbroken stretch. But a ring that filled in one go after blocks
        // that found it empty was filled by one delivery: the producer hands over more than the ring holds at once
        // (a server's source with a latency of seconds), so a full ring is one unbroken stretch, and it plays.
        if (s.empty_blocks < 2) {
            s.ring.discard_all();
            add(s.consumed_samples, depth);
            s.level_after = 0;
            return false;
        }
        s.fills_ring = true;
    }
    if (s.priming && full) {  // a producer that fills the ring at once: all of it is heard, nothing skipped
        s.priming = false;
        steering.primed();
        return true;
    }
    if (s.priming) {
        // Primed once the floor is reached with the next delivery still to come: the target above the largest
        // delivery seen (a device whose period is longer than the target hands its frames over in that size).
        // A first block that does not know the device's deliveries (what it holds came before any was noted) only
        // plays when it holds more than any delivery could be. The blocks the sink runs right after this one read
        // on before anything more can come: they are held too. It does not start while its sink fills the
        // device's buffer: the runs of blocks after that follow the device's period, which may be longer than
        // the fill's rest, and one of them would drain it.
        if (run.filling) return false;
        const std::size_t block_in = s.trim_target / c;
        const std::size_t primed =
            steering.target() + s.largest_delivery + (std::max<std::size_t>(run.due, 1) - 1) * block_in;
        if (deliveries_known ? held + block_in <= primed : held < primed + s.ring.capacity() / (8 * c)) return false;
        // A block that holds less than that but more than it reads plays its end: the output starts inside the
        // block, where the floor would have been reached, instead of a whole block later.
        s.lead_in = held >= primed ? 0
                                   : std::min<std::size_t>(BLOCK_FRAMES - 1, (primed - held) * s.output_rate /
                                                                                  std::max(s.source_rate, 1u));
        s.priming = false;
        steering.primed();
        // What piled up beyond the target before anything was heard goes unheard.
        const std::size_t excess = held > primed ? held - primed : 0;
        if (!s.fills_ring && excess > steering.target() && s.fifo.empty()) {
            const std::size_t drop = std::min(excess * c, depth);
            s.ring.skip(drop - drop % c);
            add(s.consumed_samples, drop - drop % c);
        }
        return true;
    }
    const std::size_t skip = steering.observe(held, arrived, s.starved) * c;
    s.starved = false;
    if (skip > 0 && depth >= skip + 2 * CROSSFADE_FRAMES * c && s.pending.size() + CROSSFADE_FRAMES * c <= s.pending.capacity())
        crossfaded_skip(s, skip);
    const double relative = steering.relative();
    if (relative != s.applied_relative && s.resampler && s.resampler->converter.set_ratio_relative(relative)) {
        s.applied_relative = relative;
        if (s.read_speed) s.read_speed->store(steering.speed(), std::memory_order_relaxed);
    }
    return true;
}

// real-time: one conversion cycle; returns the ring samples it took. Fills `converted`.
std::size_t convert_cycle(RingSource& s, RealtimeLog& lines) {
    const std::size_t c = s.channels;
    s.converted.clear();
    std::size_t taken = 0;
    if (!s.resampler) {
        const std::size_t want = CYCLE_FRAMES * c;
        const std::size_t from_pending = std::min(want, s.pending.size());
        s.converted.append(std::span<const float>(s.pending.data(), from_pending));
        s.pending.erase_front(from_pending);
        taken = read_append(s.ring, s.converted, want - from_pending);
        return taken;
    }
    const std::size_t chunk = c * s.resampler->chunk_frames;
    if (s.pending.size() < chunk) taken = read_append(s.ring, s.pending, chunk - s.pending.size());
    if (s.pending.size() < chunk) return taken;
    auto resampled = resample_chunked(*s.resampler, std::span<const float>(s.pending.data(), chunk), s.converted);
    s.pending.erase_front(chunk);
    if (!resampled) {
        s.converted.clear();
        lines.push(log::Level::Warn, PLAN_BLOCK_LOG_TARGET, "resampler chunk failed", s.label, resampled.error());
    }
    return taken;
}

// real-time: the ring-source step (pause, seek, trim, fill, gain, meter, named outputs, ring level).
void run_ring_source(RingSource& s, RealtimeLog& lines, const SinkBlockRun& run) {
    if (s.pause_flag && s.pause_flag->load(std::memory_order_acquire)) {
        drain_source(s);
        return;
    }
    if (s.generation) {
        const std::uint64_t gen = s.generation->load(std::memory_order_acquire);
        if (gen != s.seen_generation) {
            s.seen_generation = gen;
            drain_source(s);
            return;
        }
    }
    const std::size_t c = s.channels;
    if (s.trimming) trim_backlog(s, s.ring.available());
    const bool playing = !s.steering || steer_source(s, run);

    const std::size_t len = s.output.size();
    std::size_t filled = 0;
    if (playing && s.lead_in > 0) {
        filled = s.lead_in * c;
        std::fill(s.output.begin(), s.output.begin() + long(filled), 0.0f);
        add(s.xrun_samples, filled);
        s.lead_in = 0;
    }
    if (playing) filled += s.fifo.pop(s.output.data() + filled, len - filled);
    if (!playing) {
        std::fill(s.output.begin(), s.output.end(), 0.0f);
        add(std::chrono::steady_clock::now() - s.last_read > STALL_AFTER ? s.stalled_samples : s.xrun_samples, len);
    }
    while (playing && filled < len) {
        const std::size_t taken = convert_cycle(s, lines);
        if (taken > 0) {
            add(s.consumed_samples, taken);
            s.last_read = std::chrono::steady_clock::now();
        }
        const std::size_t whole = s.converted.size() - s.converted.size() % c;
        if (whole >= c) {
            if (!s.online) {
                lines.push(log::Level::Info, PLAN_BLOCK_LOG_TARGET, "source online", s.label);  // once per source
                s.online = true;
            }
            const std::size_t pushed = s.fifo.push(s.converted.data(), whole);
            if (pushed < whole)
                pipeline_health.STAGING_OVERRUN_SAMPLES.fetch_add(whole - pushed, std::memory_order_relaxed);
        }
        if (s.fifo.empty()) {
            std::fill(s.output.begin() + long(filled), s.output.end(), 0.0f);
            const std::size_t missing = len - filled;
            if (std::chrono::steady_clock::now() - s.last_read > STALL_AFTER) {
                add(s.stalled_samples, missing);
            } else {
                add(s.xrun_samples, missing);
            }
            if (s.steering) {  // ran dry: silent until the ring holds the target again
                s.starved = true;
                s.priming = true;
            }
            break;
        }
        filled += s.fifo.pop(s.output.data() + filled, len - filled);
    }

    const float gain = s.gain ? s.gain->load(std::memory_order_relaxed) : 1.0f;
    if (gain != 1.0f)
        for (float& x : s.output) x *= gain;
    if (s.meter) meter_block(*s.meter, s.output.data(), s.output.size(), c);
    fill_named_outputs(s.named_outputs, s.output.data(), c);
    s.level_after = s.ring.available();
    s.empty_blocks = s.level_after > 0 ? 0 : s.empty_blocks + (s.empty_blocks < UINT32_MAX);
    if (s.ring_level) s.ring_level->store(s.level_after, std::memory_order_relaxed);
}

// real-time: the remote-source step; named output i reads the consumer's selection i.
void run_remote_source(RemoteSource& s) {
    if (!s.consumer) return;
    s.consumer->pull_stream_block(s.output);
    for (std::size_t i = 0; i < s.named_outputs.size(); ++i)
        s.consumer->read_selection_block(i, s.named_outputs[i].buffer);
}

const FixedBuffer EMPTY_BUFFER;

const FixedBuffer& main_buffer(const PlanStep& step) {
    switch (step.index()) {
        case 0: return std::get<RingSource>(step).output;
        case 1: return std::get<NodeStep>(step).buffer;
        case 2: return std::get<RemoteSource>(step).output;
        default: return EMPTY_BUFFER;
    }
}

const std::vector<NamedOutput>* named_of(const PlanStep& step) {
    switch (step.index()) {
        case 0: return &std::get<RingSource>(step).named_outputs;
        case 1: return &std::get<NodeStep>(step).named_outputs;
        case 2: return &std::get<RemoteSource>(step).named_outputs;
        default: return nullptr;
    }
}

// real-time: the buffer an edge reads (by the indices resolved when the plan was built), after its compensation delay.
template <typename Edge>
std::span<const float> resolve(const std::vector<PlanStep>& steps, Edge& edge) {
    const PlanStep& step = steps[edge.source_step];
    const auto* named = edge.source_output == MAIN_BUFFER ? nullptr : named_of(step);
    const FixedBuffer& src =
        named && edge.source_output < named->size() ? (*named)[edge.source_output].buffer : main_buffer(step);
    if (edge.delay && !edge.delay->ring.empty()) {
        const float* out = edge.delay->pass(src.data(), src.size());
        return {out, std::min(src.size(), edge.delay->scratch.size())};
    }
    return {src.data(), src.size()};
}

// real-time: adds `src` into `dst` by a target handle: "ch<N>", "st<N>", or the channel-adapting mix.
void add_by_target(std::span<const float> src, std::span<float> dst, const std::optional<ChannelHandle>& target) {
    if (!target) {
        mix_into(src, dst);
    } else if (target->width == 1) {
        mix_mono_into_channel(src, dst, target->first);
    } else {
        mix_from_channel(src, dst, target->first);
    }
}

// real-time: the node step; `feed_taps` off leaves the other outputs' feeds alone.
void run_node_step(std::vector<PlanStep>& steps, NodeStep& n, bool feed_taps) {
    zero(n.buffer);
    const std::size_t c = n.buffer.size() / BLOCK_FRAMES;
    for (auto& in : n.inputs) add_by_target(resolve(steps, in), n.buffer, in.target);
    std::span<const float> sidechain;
    if (n.sidechain_buffer) {
        zero(*n.sidechain_buffer);
        for (auto& in : n.sidechain_inputs) mix_into(resolve(steps, in), *n.sidechain_buffer);
        sidechain = *n.sidechain_buffer;
    }
    const bool bypassed = n.bypass && n.bypass->load();
    if (!bypassed && !n.processors.empty()) {
        if (c == 2 || n.whole_buffer) {
            n.processors[0]->process(n.buffer, sidechain);
        } else {
            for (std::size_t p = 0; p < n.processors.size(); ++p) {
                const std::size_t left = 2 * p, right = 2 * p + 1;
                for (std::size_t k = 0; k < BLOCK_FRAMES; ++k) {
                    n.scratch[2 * k] = left < c ? n.buffer[k * c + left] : 0.0f;
                    n.scratch[2 * k + 1] = right < c ? n.buffer[k * c + right] : 0.0f;
                }
                std::span<const float> sc;
                if (n.sidechain_buffer) {
                    const auto& sb = *n.sidechain_buffer;
                    for (std::size_t k = 0; k < BLOCK_FRAMES; ++k) {
                        n.sidechain_scratch[2 * k] = left < c ? sb[k * c + left] : 0.0f;
                        n.sidechain_scratch[2 * k + 1] = right < c ? sb[k * c + right] : 0.0f;
                    }
                    sc = n.sidechain_scratch;
                }
                n.processors[p]->process(n.scratch, sc);
                for (std::size_t k = 0; k < BLOCK_FRAMES; ++k) {
                    if (left < c) n.buffer[k * c + left] = n.scratch[2 * k];
                    if (right < c) n.buffer[k * c + right] = n.scratch[2 * k + 1];
                }
            }
        }
    }
    fill_named_outputs(n.named_outputs, n.buffer.data(), c);
    // A feed whose reader is gone (a recorder that could not start, or ended) would only overrun and be counted
    // every block: it is left alone, as the ring sink leaves a ring nobody reads.
    if (feed_taps && !n.buffer.empty())
        for (auto& tap : n.taps)
            if (tap.ring.consumer_reading()) push_ring_samples(tap.ring, n.buffer, pipeline_health.TAP_RING_OVERRUN_SAMPLES);
}

// real-time: an input without a target handle goes into the ports as a speaker's feed goes into its block, the
// ports standing for its channels: mono into every port, channel j into port j, the mean into a lone port.
void mix_into_ports(std::span<const float> src, std::vector<NamedOutput>& ports) {
    if (src.size() < BLOCK_FRAMES || ports.empty()) return;
    if (ports.size() == 1) return mix_into(src, ports[0].buffer);
    const std::size_t sc = src.size() / BLOCK_FRAMES;
    const std::size_t n = sc == 1 ? ports.size() : std::min(sc, ports.size());
    for (std::size_t j = 0; j < n; ++j) {
        auto& port = ports[j].buffer;
        const std::size_t from = sc == 1 ? 0 : j;
        for (std::size_t k = 0; k < BLOCK_FRAMES; ++k) port[k] += src[k * sc + from];
    }
}

// real-time: the ring-sink step.
void run_ring_sink(std::vector<PlanStep>& steps, RingSink& s) {
    for (auto& port : s.ports) zero(port.buffer);
    for (auto& in : s.inputs) {
        if (in.port == ALL_PORTS)
            mix_into_ports(resolve(steps, in), s.ports);
        else if (in.port < s.ports.size())
            mix_into(resolve(steps, in), s.ports[in.port].buffer);
    }
    for (std::size_t i = 0; i < s.ports.size() && i < s.rings.size(); ++i) {
        // A ring that nobody drains (its reader gone, or a WebRTC send ring while its session sends to no one)
        // would only fill up and count every later block as lost: it is left alone until it is read again.
        if (!s.rings[i].consumer_reading()) continue;
        push_ring_samples(s.rings[i], s.ports[i].buffer, pipeline_health.TAP_RING_OVERRUN_SAMPLES);
    }
}

}  // namespace

const FixedBuffer& step_output_buffer(const PlanStep& step, const std::optional<std::string>& handle) {
    if (handle) {
        if (const auto* named = named_of(step))
            for (const auto& n : *named)
                if (n.name == *handle) return n.buffer;
    }
    return main_buffer(step);
}

std::uint64_t edge_channel_count(const std::vector<PlanStep>& steps, const std::vector<std::uint64_t>& step_channels,
                                 std::size_t source_step, const std::optional<std::string>& source_handle) {
    if (source_handle && is_channel_handle(*source_handle))
        return step_output_buffer(steps[source_step], source_handle).size() / BLOCK_FRAMES;
    return source_step < step_channels.size() ? step_channels[source_step] : 0;
}

namespace {

// real-time: the nodes and ring sinks in plan order, then the output feeds mixed into `out`.
void run_steps_after_sources(ProcessingPlan& plan, float* out, std::size_t out_len, bool feed_taps) {
    auto& steps = plan.steps;
    for (auto& step : steps) {
        if (auto* ns = std::get_if<NodeStep>(&step)) {
            run_node_step(steps, *ns, feed_taps);
        } else if (auto* sink = std::get_if<RingSink>(&step)) {
            run_ring_sink(steps, *sink);
        }
    }
    std::fill(out, out + out_len, 0.0f);
    std::span<float> block(out, out_len);
    for (auto& feed : plan.output_feeds) add_by_target(resolve(steps, feed), block, feed.target);
}

// real-time: `to` takes `from`'s block when both have its size, else silence.
void take_block(const FixedBuffer& from, FixedBuffer& to) {
    if (from.size() == to.size())
        std::copy(from.begin(), from.end(), to.begin());
    else
        zero(to);
}

}  // namespace

// real-time: no allocation, no lock; queues only "source online" once per source and a failed resampler chunk
// on the plan's log, for the watchdog to write.
void run_plan_block(ProcessingPlan& plan, float* out, std::size_t out_len) {
    plan.block_counter->fetch_add(1, std::memory_order_relaxed);
    for (auto& step : plan.steps) {
        if (auto* rs = std::get_if<RingSource>(&step)) {
            run_ring_source(*rs, *plan.log, plan.block_run);
        } else if (auto* remote = std::get_if<RemoteSource>(&step)) {
            run_remote_source(*remote);
        }
    }
    run_steps_after_sources(plan, out, out_len, true);
}

// real-time: as run_plan_block, with string compares to find the sources of `next`.
void run_replaced_plan_block(ProcessingPlan& replaced, ProcessingPlan& next, float* out, std::size_t out_len) {
    for (auto& step : replaced.steps) {
        if (auto* rs = std::get_if<RingSource>(&step)) {
            if (!rs->handed_on) {
                run_ring_source(*rs, *replaced.log, next.block_run);
                continue;
            }
            if (const RingSource* now = only_ring_source(next, rs->source_id, rs->cut))
                take_block(now->output, rs->output);
            else
                zero(rs->output);
            fill_named_outputs(rs->named_outputs, rs->output.data(), rs->channels);
        } else if (auto* remote = std::get_if<RemoteSource>(&step)) {
            const RemoteSource* now = nullptr;
            for (auto& other : next.steps)
                if (const auto* r = std::get_if<RemoteSource>(&other); r && r->consumer == remote->consumer) now = r;
            if (!now) {
                zero(remote->output);
                for (auto& named : remote->named_outputs) zero(named.buffer);
                continue;
            }
            take_block(now->output, remote->output);
            for (std::size_t i = 0; i < remote->named_outputs.size(); ++i) {
                if (i < now->named_outputs.size())
                    take_block(now->named_outputs[i].buffer, remote->named_outputs[i].buffer);
                else
                    zero(remote->named_outputs[i].buffer);
            }
        }
    }
    run_steps_after_sources(replaced, out, out_len, false);
}

}  // namespace tessel
