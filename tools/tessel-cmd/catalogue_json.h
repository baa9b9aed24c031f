// `tessel-cmd --catalogue`: the command and event catalogues as one JSON document, read by the front-end's
// test that keeps its facade equal to them.
#pragma once

#include <nlohmann/json.hpp>

namespace tessel {

// {"commands": [{name, form, args: [{key, kind}]}], "events": [{name, payload: "object"|"text", keys: [...]}]}
nlohmann::ordered_json catalogue_to_json();

}  // namespace tessel
