// Constructors of the shared read-out cells.
// Used by effect builders, inputs and speakers that meter their audio.
#include "core/readouts.h"

namespace tessel {

LevelMeterReadout new_level_meter(std::string node_id) {
    return LevelMeterReadout{std::move(node_id), std::make_shared<LevelMeterCells>()};
}

}  // namespace tessel
