// Ring-source construction: resampler when the rates differ, staging and conversion buffers sized so that
// running the step never allocates, and the five probe counters.
#include "engine/plan/ring_source_builder.h"

#include <algorithm>

#include "engine/rt/mix_into.h"

namespace tessel {

namespace {
constexpr std::size_t CHUNK_FRAMES = 256;
// The steered floor: one block's input and one chunk (what a block may take at once) and this much of margin, and
// a floor this much above the target is skipped instead of steered away.
constexpr double STEERING_MARGIN_SECONDS = 0.025;
constexpr double STEERING_SKIP_SECONDS = 0.08;
constexpr double STEERING_DEAD_BAND_SECONDS = 0.01;

FillSteeringConfig steering_config(std::uint32_t source_rate, std::uint32_t output_rate, std::size_t chunk) {
    FillSteeringConfig config;
    config.input_rate = double(source_rate);
    config.block_seconds = double(BLOCK_FRAMES) / double(std::max<std::uint32_t>(output_rate, 1));
    config.target_frames = std::size_t(block_frames(source_rate, output_rate)) + chunk +
                           std::size_t(STEERING_MARGIN_SECONDS * double(source_rate));
    config.skip_above = std::size_t(STEERING_SKIP_SECONDS * double(source_rate));
    config.dead_band = std::size_t(STEERING_DEAD_BAND_SECONDS * double(source_rate));
    return config;
}
}  // namespace

std::uint64_t block_frames(std::uint32_t source_rate, std::uint32_t output_rate) {
    const std::uint64_t out = std::max<std::uint32_t>(output_rate, 1);
    return (std::uint64_t(source_rate) * BLOCK_FRAMES + out - 1) / out;
}

std::vector<NamedOutput> channel_named_outputs(const std::vector<std::string>& handles) {
    std::vector<NamedOutput> out;
    for (const auto& h : handles) {
        const auto parsed = parse_channel_handle(h);
        if (!parsed) continue;
        out.push_back({h, FixedBuffer(parsed->width * BLOCK_FRAMES), parsed});
    }
    return out;
}

Expected<RingSource, AudioError> build_ring_source(RingSourceSettings st) {
    const std::size_t c = st.channels;
    RingSource s;
    std::size_t chunk = CHUNK_FRAMES;
    std::size_t max_converted = CHUNK_FRAMES;
    if (st.source_rate != st.output_rate || st.steered) {
        auto r = new_sinc_resampler(st.source_rate, st.output_rate, CHUNK_FRAMES, c);
        if (!r) return Unexpected(std::move(r).error());
        chunk = r->chunk_frames;
        // An upsampling chunk yields up to max_output_frames frames: the conversion buffer must hold them.
        max_converted = std::max(chunk, r->max_output_frames);
        s.resampler.emplace(std::move(*r));
    }
    s.label = std::move(st.label);
    s.source_id = std::move(st.source_id);
    s.cut = st.cut;
    s.source_rate = st.source_rate;
    s.output_rate = st.output_rate;
    s.pending.reserve(c * 288 + 8);
    s.crossfade.reserve(c * 32);
    s.converted.reserve(max_converted * c + 8);
    s.output.assign(c * BLOCK_FRAMES, 0.0f);
    s.named_outputs = channel_named_outputs(st.named_outputs);
    s.meter = st.cut ? nullptr : std::move(st.meter);
    s.last_read = std::chrono::steady_clock::now();
    s.ring = std::move(st.ring);
    // The FIFO keeps what a block leaves over (less than one conversion) beside the next conversion: a block and
    // the most one chunk can yield, which at 4x upsampling and more is several blocks.
    s.fifo = StagingFifo(st.cut ? std::max(c * 2048, c * (BLOCK_FRAMES + max_converted))
                                : std::max(c * BLOCK_FRAMES + 4 * chunk, c * (BLOCK_FRAMES + max_converted)));
    s.gain = st.gain && !st.cut ? std::move(st.gain) : new_gain_cell(1.0f);
    s.xrun_samples = new_shared_counter();
    s.stalled_samples = new_shared_counter();
    s.trimmed_samples = new_shared_counter();
    s.consumed_samples = new_shared_counter();
    s.ring_level = new_shared_counter();
    s.channels = c;
    s.trim_target = block_frames(st.source_rate, st.output_rate) * c;
    if (!st.cut) {
        s.pause_flag = std::move(st.pause_flag);
        s.generation = std::move(st.generation);
    }
    s.trimming = st.trimming && !st.steered;
    if (st.steered) {
        s.steering.emplace(steering_config(st.source_rate, st.output_rate, chunk));
        s.read_speed = std::make_shared<std::atomic<double>>(1.0);
        // The ring gathers from now on, so that the first block finds what the device delivered while the output
        // started (a sink thread waits before its first block).
        s.ring.set_gathering(true);
        s.ring.set_reading(true);
        s.reading = true;
    } else {
        s.priming = false;
        s.reading = true;
    }
    return s;
}

}  // namespace tessel
