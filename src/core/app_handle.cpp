// Conversion of plain (key-sorted) JSON payloads to the ordered form every event emitter receives.
// Called by AppHandle::emit for events whose member order is simply ascending key order.
#include "core/app_handle.h"

namespace tessel {

nlohmann::ordered_json to_ordered_json(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (const auto& [key, member] : value.items()) out.emplace(key, to_ordered_json(member));
        return out;
    }
    case nlohmann::json::value_t::array: {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& element : value) out.push_back(to_ordered_json(element));
        return out;
    }
    case nlohmann::json::value_t::string: return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean: return value.get<bool>();
    case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case nlohmann::json::value_t::number_float: return value.get<double>();
    case nlohmann::json::value_t::binary: return nlohmann::ordered_json::binary(value.get_binary());
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: break;
    }
    return nullptr;
}

}  // namespace tessel
