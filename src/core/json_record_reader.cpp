// Reads a record from a JSON object (keys in ascending byte order, unknown keys skipped) or from its
// positional array form, with the exact messages of the strict readers. Used by every typed record reader.
#include "core/json_record_reader.h"

namespace tessel::json_read {

std::optional<std::string> RecordReader::read(const Json& value) const {
    if (value.is_object()) {
        std::vector<bool> seen(fields_.size(), false);
        // The DOM keeps object members in a sorted map, so this walk is in ascending byte order of the keys.
        for (const auto& [key, member] : value.items()) {
            for (std::size_t i = 0; i < fields_.size(); ++i) {
                if (fields_[i].key != key) continue;
                if (auto error = fields_[i].assign(member)) return error;
                seen[i] = true;
                break;
            }
        }
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (!seen[i] && fields_[i].presence == Presence::Required) return missing_field(fields_[i].key);
        }
        return std::nullopt;
    }
    if (value.is_array()) {
        std::size_t length = value.size();
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (i < length) {
                if (auto error = fields_[i].assign(value[i])) return error;
            } else if (fields_[i].presence != Presence::Default) {
                return invalid_length(i, array_text_);
            }
        }
        if (length > fields_.size()) return invalid_length(length, "fewer elements in array");
        return std::nullopt;
    }
    return invalid_type_of(value, struct_text_);
}

}  // namespace tessel::json_read
