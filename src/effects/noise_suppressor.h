// Noise suppressor effect: downmix to mono, convert to 48 kHz, run the speech enhancer hop by hop, convert
// back and keep the block cadence with a pre-delay; offloaded, in place, or disabled (pass-through).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "dsp/resampler.h"
#include "effects/offload.h"
#include "effects/param_cell.h"
#include "effects/sample_fifo.h"
#include "effects/speech_enhancer.h"

namespace tessel {

struct NoiseSuppressorCells {
    ParamCellPtr attenuation_limit_db, post_filter_beta, min_thresh_db, max_erb_thresh_db, max_df_thresh_db;
};

// The chain that runs on the effect's thread or on its offload worker.
struct NoiseSuppressorState {
    NoiseSuppressorCells cells;
    std::unique_ptr<SpeechEnhancer> runtime;
    std::array<float, 5> applied{};  // the five settings last given to the runtime
    std::optional<ChunkResampler> input_resampler, output_resampler;
    SampleFifo input_queue{8192};
    std::vector<float> work;                 // the block at 48 kHz, interleaved stereo
    SampleFifo model_input{8192};            // mono at 48 kHz
    std::vector<float> hop_input, hop_output;
    std::vector<float> model_output;         // hop outputs, each sample twice (left = right)
    SampleFifo output_staging{8192};         // stereo at 48 kHz (resampling only)
    SampleFifo output_queue{8192};           // stereo at the pipeline rate
    std::vector<float> converted;            // one converted output chunk
    std::size_t pre_delay_frames = 0;
    std::size_t latency_frames = 0;
};

struct NoiseSuppressorEffect {
    struct Disabled {};
    struct InPlace {
        std::unique_ptr<NoiseSuppressorState> state;
        std::vector<float> output;  // room for one stereo block
    };
    std::variant<Disabled, InPlace, std::unique_ptr<OffloadedProcessor>> variant;
    std::size_t latency_frames = 0;
};

// Builds the effect; `factory` makes the speech enhancer (the built-in engine when empty).
NoiseSuppressorEffect build_noise_suppressor(const NoiseSuppressorCells& cells, std::uint32_t sample_rate,
                                             bool offload, const SpeechEnhancerFactory& factory = {});

// real-time (in place; the offload worker otherwise): runs `count` interleaved stereo samples through the
// chain and appends exactly `count` samples to `output`.
void noise_suppressor_frame(NoiseSuppressorState& state, const float* samples, std::size_t count,
                            std::vector<float>& output);

// real-time: replaces the first 2 x frames samples of the block.
void noise_suppressor_process(NoiseSuppressorEffect& fx, float* block, std::size_t frames);

}  // namespace tessel
