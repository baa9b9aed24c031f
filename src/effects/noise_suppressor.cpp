// The noise suppressor's chain around the speech enhancer: rate conversion in 512-frame chunks, mono hops
// of 480 samples at 48 kHz, conversion back in hop-sized chunks, and a zero pre-delay that keeps every block whole.
#include "effects/noise_suppressor.h"

#include <algorithm>
#include <string>

#include "core/log.h"
#include "effects/block.h"

namespace tessel {
namespace {

// Builds and runs a stereo denoising chain whose stages are joined by queues, because each stage
// needs its own chunk size. build_noise_suppressor prepares the enhancer, resamplers and buffers,
// then gives the state to an offload worker or keeps it in place; if the enhancer or a resampler
// cannot be made, the effect stays disabled. Afterwards noise_suppressor_process reaches
// noise_suppressor_frame directly or through the worker's step. Remainders stay in the state
// between calls, so one thread at a time must feed it, in stream order.
constexpr std::string_view NOISE_SUPPRESSOR_TARGET = "qova_tessel_lib::audio::effects::noise_suppressor";
constexpr std::size_t INPUT_CHUNK_FRAMES = 512;

std::array<float, 5> read_cells(const NoiseSuppressorCells& c) {
    // The order is fixed: the builder and noise_suppressor_frame pick the settings by index, 0 for
    // the attenuation limit, 1 for beta and 2 to 4 for the thresholds.
    return {c.attenuation_limit_db->load(), c.post_filter_beta->load(), c.min_thresh_db->load(),
            c.max_erb_thresh_db->load(), c.max_df_thresh_db->load()};
}

// The chain as an offload worker's step.
class NoiseSuppressorStep final : public OffloadProcessor {
public:
    explicit NoiseSuppressorStep(std::unique_ptr<NoiseSuppressorState> state) : state_(std::move(state)) {}
    void step(const float* samples, std::size_t count, std::vector<float>& output) override {
        noise_suppressor_frame(*state_, samples, count, output);
    }
    // Leaves the step without a state, so step() must not run afterwards; the builder calls this
    // after the worker could not be set up.
    std::unique_ptr<NoiseSuppressorState> take_state() { return std::move(state_); }

private:
    std::unique_ptr<NoiseSuppressorState> state_;
};

}  // namespace

NoiseSuppressorEffect build_noise_suppressor(const NoiseSuppressorCells& cells, std::uint32_t sample_rate,
                                             bool offload, const SpeechEnhancerFactory& factory) {
    NoiseSuppressorEffect fx;
    // Read once, so that the values given to the factory are the same ones stored in applied; a
    // cell that changes during the build is then noticed by the first frame call.
    const std::array<float, 5> values = read_cells(cells);
    SpeechEnhancerSettings settings;
    settings.attenuation_limit_db = values[0];
    settings.post_filter = values[1] > 0.0f;
    settings.post_filter_beta = values[1];
    settings.thresholds = {values[2], values[3], values[4]};

    SpeechEnhancerResult made = factory ? factory(settings) : new_speex_speech_enhancer(settings);
    if (auto* error = std::get_if<std::string>(&made)) {
        log::error(NOISE_SUPPRESSOR_TARGET, "NoiseSuppressor model init failed: " + *error);
        // The variant still holds Disabled and the latency is 0, so processing leaves the block as
        // it came.
        return fx;
    }
    auto state = std::make_unique<NoiseSuppressorState>();
    state->cells = cells;
    state->runtime = std::move(std::get<std::unique_ptr<SpeechEnhancer>>(made));
    const std::size_t hop = state->runtime->hop_size();

    std::size_t work_room = 2 * STEREO_BLOCK_SAMPLES;
    if (sample_rate != ENHANCER_SAMPLE_RATE) {
        auto input = new_sinc_resampler(sample_rate, ENHANCER_SAMPLE_RATE, INPUT_CHUNK_FRAMES, 2);
        if (!input) {
            log::error(NOISE_SUPPRESSOR_TARGET, "NoiseSuppressor resampler init failed: " + input.error().display());
            return fx;
        }
        // The output side converts one hop at a time, so a finished hop never has to wait for a
        // second one before it can be converted.
        auto output = new_sinc_resampler(ENHANCER_SAMPLE_RATE, sample_rate, hop, 2);
        if (!output) {
            log::error(NOISE_SUPPRESSOR_TARGET, "NoiseSuppressor resampler init failed: " + output.error().display());
            return fx;
        }
        state->input_resampler = std::move(input.value());
        state->output_resampler = std::move(output.value());
        // A block plus a waiting partial chunk is at most five chunks of input.
        work_room = std::max(work_room, 2 * 5 * state->input_resampler->max_output_frames);
        state->converted.reserve(2 * state->output_resampler->max_output_frames);
        // Two places can hold frames back here, a partial 512-frame input chunk and a partial hop,
        // so the delay has a share for each.
        state->pre_delay_frames = hop + INPUT_CHUNK_FRAMES;
    } else {
        // Only a partial hop can wait here. With a hop of 480, a 1024-frame block yields two hops
        // (960 frames) and leaves 64 waiting; the queue holds 480 + 960 = 1440 frames, gives 1024
        // and keeps 416. Waiting plus queued frames stay at 480.
        state->pre_delay_frames = hop;
    }
    state->work.reserve(work_room);
    // The extra two hops of samples cover a partial mono hop left from the previous call, once it
    // is doubled to stereo, so that push_back need not allocate while audio runs.
    state->model_output.reserve(work_room + 2 * hop);
    state->hop_input.assign(hop, 0.0f);
    state->hop_output.assign(hop, 0.0f);
    // Twice the frame count, because the queue holds interleaved left and right samples.
    state->output_queue.push_zeros(2 * state->pre_delay_frames);
    state->applied = values;
    state->latency_frames = state->pre_delay_frames + state->runtime->processing_delay();

    // Copied out now, because state is moved into the step below and is null after that.
    const std::size_t latency = state->latency_frames;
    if (offload) {
        OffloadResult result =
            offload_processor(std::make_unique<NoiseSuppressorStep>(std::move(state)), "noise_suppressor", 2);
        if (auto* offloaded = std::get_if<std::unique_ptr<OffloadedProcessor>>(&result)) {
            fx.variant = std::move(*offloaded);
            // The worker's return ring starts with one block of silence, which delays the sound by
            // that much more.
            fx.latency_frames = latency + BLOCK_FRAMES;
            return fx;
        }
        auto& back = std::get<std::unique_ptr<OffloadProcessor>>(result);
        // The cast holds because a failed offload_processor gives back the same object it was
        // passed; the state is recovered and the effect runs in place instead.
        state = static_cast<NoiseSuppressorStep&>(*back).take_state();
    }
    NoiseSuppressorEffect::InPlace in_place;
    in_place.state = std::move(state);
    in_place.output.reserve(STEREO_BLOCK_SAMPLES);
    fx.variant = std::move(in_place);
    fx.latency_frames = latency;
    return fx;
}

// real-time
void noise_suppressor_frame(NoiseSuppressorState& s, const float* samples, std::size_t count,
                            std::vector<float>& output) {
    // 1. Live settings, given to the runtime only when they changed.
    const std::array<float, 5> now = read_cells(s.cells);
    bool changed = false;
    // A NaN is unequal even to itself, so a cell holding one counts as changed on each call.
    for (std::size_t i = 0; i < now.size(); ++i) changed |= !(now[i] == s.applied[i]);
    if (changed) {
        if (!(now[0] == s.applied[0])) s.runtime->set_attenuation_limit(now[0]);
        if (!(now[1] == s.applied[1])) s.runtime->set_post_filter_beta(now[1]);
        // The three thresholds are written as a group when any of the five settings changed, so
        // they need no comparison of their own.
        s.runtime->thresholds() = {now[2], now[3], now[4]};
        s.applied = now;
    }

    // 2. To 48 kHz.
    s.work.clear();
    s.model_output.clear();
    if (!s.input_resampler) {
        s.work.insert(s.work.end(), samples, samples + count);
    } else {
        s.input_queue.push(samples, count);
        // At other rates a full 1024-frame block makes exactly two chunks; a shorter batch leaves
        // its remainder queued for the next call.
        while (s.input_queue.size() >= 2 * INPUT_CHUNK_FRAMES) {
            // A failed chunk is dropped; the pre-delay and the zero fill keep the block whole.
            (void)resample_chunked(*s.input_resampler, {s.input_queue.data(), 2 * INPUT_CHUNK_FRAMES}, s.work);
            s.input_queue.pop(2 * INPUT_CHUNK_FRAMES);
        }
    }

    // 3. Downmix.
    for (std::size_t i = 0; i + 1 < s.work.size(); i += 2) s.model_input.push_value((s.work[i] + s.work[i + 1]) * 0.5f);

    // 4. Hop by hop through the enhancer; its mono output goes to both channels.
    const std::size_t hop = s.hop_input.size();
    // Fewer than hop samples remain afterwards and are completed by the next call.
    while (s.model_input.size() >= hop) {
        std::copy(s.model_input.data(), s.model_input.data() + hop, s.hop_input.begin());
        s.model_input.pop(hop);
        (void)s.runtime->process_hop(s.hop_input.data(), s.hop_output.data());  // a failed hop keeps the last output
        for (const float y : s.hop_output) {
            s.model_output.push_back(y);
            s.model_output.push_back(y);
        }
    }

    // 5. Back to the pipeline rate.
    if (!s.output_resampler) {
        s.output_queue.push(s.model_output.data(), s.model_output.size());
    } else {
        s.output_staging.push(s.model_output.data(), s.model_output.size());
        // model_output grows by whole hops, so this loop empties the staging queue on each call.
        while (s.output_staging.size() >= 2 * hop) {
            // Conversion appends to its target, as the input loop above relies on; without this
            // clear, an earlier chunk would be queued twice.
            s.converted.clear();
            (void)resample_chunked(*s.output_resampler, {s.output_staging.data(), 2 * hop}, s.converted);
            s.output_staging.pop(2 * hop);
            s.output_queue.push(s.converted.data(), s.converted.size());
        }
    }

    // 6. Exactly count / 2 frames leave; a shortfall is filled with zeros.
    const std::size_t frames = count / 2;
    for (std::size_t f = 0; f < frames; ++f) {
        output.push_back(s.output_queue.front_or_zero(0));
        output.push_back(s.output_queue.front_or_zero(1));
        s.output_queue.pop(2);
    }
}

// real-time
void noise_suppressor_process(NoiseSuppressorEffect& fx, float* block, std::size_t frames) {
    if (frames == 0) return;
    const std::size_t n = 2 * frames;
    if (auto* offloaded = std::get_if<std::unique_ptr<OffloadedProcessor>>(&fx.variant)) {
        // The worker's rings count samples, not frames, hence n.
        process_offloaded_block(**offloaded, block, n);
    } else if (auto* in_place = std::get_if<NoiseSuppressorEffect::InPlace>(&fx.variant)) {
        // The chain appends to its output, so the previous block must go first; clearing keeps the
        // reserved room.
        in_place->output.clear();
        noise_suppressor_frame(*in_place->state, block, n, in_place->output);
        std::copy(in_place->output.begin(), in_place->output.end(), block);
    }
}

}  // namespace tessel
