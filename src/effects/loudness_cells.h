// The read-out cells of loudness meters and dynamics effects that the meter tick turns into
// "audio://lufs" and "audio://gr"; built by build_effect, written by the kernels.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "effects/param_cell.h"

namespace tessel {

// Twelve cells in the order of the loudness event: momentary, shortterm, integrated, tpL, tpR, lra,
// rms, noiseFloor, samplePeak, dcOffset, correlation, clips (the last holds an unsigned count).
struct LoudnessCells {
    enum Index : std::size_t {
        Momentary, ShortTerm, Integrated, TpL, TpR, Lra, Rms, NoiseFloor, SamplePeak, DcOffset, Correlation, Clips,
        Count
    };
    std::string node_id;
    std::array<ParamCellPtr, Count> cells;
};

std::shared_ptr<LoudnessCells> new_loudness_cells(const std::string& node_id);

// A node's gain-reduction cell (a linear factor, 1 = none) with the node id it belongs to.
struct GainReductionTap {
    std::string node_id;
    ParamCellPtr gain_reduction;
};

}  // namespace tessel
