// Ten-band graphic equaliser: a crossover tree of nine Linkwitz-Riley splits per channel, one gain per band.
// Built by build_effect, run by process_effect_block.
#pragma once

#include <array>
#include <cstdint>

#include "effects/biquad.h"
#include "effects/param_cell.h"

namespace tessel {

inline constexpr std::size_t EQ_BANDS = 10;
inline constexpr std::size_t EQ_CROSSOVERS = 9;
inline constexpr std::array<float, EQ_CROSSOVERS> EQ_CROSSOVER_HZ = {
    45.254799f, 89.442703f, 176.776703f, 353.553406f, 707.106812f, 1414.21362f, 2828.427f, 5656.854f, 11313.709f};

// One crossover point for both channels: the high-pass section is two identical stages in cascade
// (half of a Linkwitz-Riley pair; the low-pass half is implied, see eq.cpp), and the all-pass brings
// the bands below this point into phase with the split above it, so that flat settings keep the level.
// The gain changes need the state the all-pass would have on the point's input alone, which is a fixed
// linear function of the first high-pass stage's state (see eq.cpp).
struct EqCrossover {
    BiquadCoeffs highpass, allpass;
    std::array<std::array<BiquadState, 2>, 2> highpass_states;  // [stage][channel]
    std::array<BiquadState, 2> allpass_states;                  // [channel]
    std::array<double, 4> input_allpass_map{};                  // row by row, on (s1, s2) of high-pass stage 1
};

struct EqEffect {
    std::array<ParamCellPtr, EQ_BANDS> band_gains_db;
    std::array<EqCrossover, EQ_CROSSOVERS> crossovers;
    std::array<float, EQ_BANDS> applied_gains{};  // linear, of the previous block
};

EqEffect make_eq(std::array<ParamCellPtr, EQ_BANDS> band_gains_db, std::uint32_t sample_rate);

// real-time: processes `frames` stereo frames in place.
void eq_process(EqEffect& fx, float* block, std::size_t frames);

}  // namespace tessel
