// Matching of lane keys against stream selectors; called by the stream owners whenever a lane comes or goes.
#include "streams/stream_selector.h"

namespace tessel {

bool selects(const StreamSelector& selector, std::string_view key) {
    return selector.prefix ? key.starts_with(selector.key) : key == selector.key;
}

}  // namespace tessel
