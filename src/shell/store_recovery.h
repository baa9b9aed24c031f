// What can still be read from a store file that does not parse as a JSON object: a disk error, a sync tool or a
// hand edit damaged it, and the user's documents in it must not be lost with the rest.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace tessel::shell {

// Every whole top-level member of `bytes` read as a store: bytes that are not UTF-8 are read as U+FFFD; of a file
// cut short (or spoilt further on) the members that ended before the damage; of a JSON array the members of each
// object in it (a store wrapped in brackets). A member whose value was cut is left out whole, never half kept.
// Nothing for any other text.
nlohmann::ordered_json recover_store_entries(std::string_view bytes);

}  // namespace tessel::shell
