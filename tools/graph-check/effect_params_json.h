// Lists the effect parameter tables as JSON for `graph-check --effect-params`, the source of the front-end's
// generated parameter table (ui/src/lib/nodes/nodeParams.ts) and of the test that keeps the two equal.
#pragma once

#include <nlohmann/json.hpp>

namespace tessel {

// {"<node kind>": [{key, member, presence, conversion, min, max, live}, ...], ...} for every processing kind
// with number parameters, in the order of the effect settings; an open end of a range is null.
nlohmann::ordered_json effect_params_to_json();

}  // namespace tessel
