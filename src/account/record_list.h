// A JSON array read element by element with a record reader; the first refused element refuses the list.
// Used by the account's readers of teams, organisations and ICE servers.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/expected.h"
#include "core/json_read_error.h"

namespace tessel::account {

template <typename T, typename Reader>
Expected<std::vector<T>, std::string> read_record_list(const nlohmann::json& value, Reader reader) {
    if (!value.is_array()) return Unexpected(json_read::invalid_type_of(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        auto item = reader(element);
        if (!item) return Unexpected(std::move(item).error());
        out.push_back(std::move(*item));
    }
    return out;
}

}  // namespace tessel::account
