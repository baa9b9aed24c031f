// Creation of a loudness meter node's read-out cells with their initial values.
// Called by build_effect the first time a pipeline build meets a loudness meter node.
#include "effects/loudness_cells.h"

namespace tessel {

std::shared_ptr<LoudnessCells> new_loudness_cells(const std::string& node_id) {
    auto cells = std::make_shared<LoudnessCells>();
    cells->node_id = node_id;
    for (std::size_t i = 0; i < LoudnessCells::Count; ++i) {
        const float initial = i < LoudnessCells::DcOffset ? -120.0f : i == LoudnessCells::Correlation ? 1.0f : 0.0f;
        cells->cells[i] = new_param_cell(initial);
    }
    cells->cells[LoudnessCells::Clips]->store_count(0);
    return cells;
}

}  // namespace tessel
