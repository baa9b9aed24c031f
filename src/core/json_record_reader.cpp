// Reads a record from a JSON object, from its positional array form, or from a text-order value, with the exact
// messages of the strict readers. See json_record_reader.h.
#include "core/json_record_reader.h"

#include <algorithm>

namespace tessel::json_read {

bool RecordReader::Field::named(std::string_view name) const {
    return key == name || std::find(aliases.begin(), aliases.end(), name) != aliases.end();
}

std::optional<std::string> RecordReader::read(const Json& value) const {
    if (value.is_object()) return read_object(value);
    if (value.is_array()) return read_array(value);
    return invalid_type_of(value, struct_text_);
}

std::optional<std::string> RecordReader::read_object(const Json& value) const {
    // The member each field takes. The DOM keeps object members in a sorted map, so this walk is in ascending byte
    // order of the keys, and a field met twice is met under two of its names.
    std::vector<std::pair<std::size_t, const Json*>> taken;
    taken.reserve(fields_.size());
    for (const auto& item : value.items()) {
        const std::string& key = item.key();
        const Json& member = item.value();
        const auto named = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.named(key); });
        if (named == fields_.end()) continue;
        const auto index = static_cast<std::size_t>(named - fields_.begin());
        const auto earlier = std::find_if(taken.begin(), taken.end(), [&](const auto& t) { return t.first == index; });
        if (earlier == taken.end()) {
            taken.emplace_back(index, &member);
        } else if (options_.duplicates == DuplicateKeys::Refuse) {
            return duplicate_field(named->key);
        } else {
            earlier->second = &member;
        }
    }
    // A member under an alias is converted where the field's own name would stand.
    if (has_aliases_)
        std::stable_sort(taken.begin(), taken.end(),
                         [&](const auto& a, const auto& b) { return fields_[a.first].key < fields_[b.first].key; });
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& [index, member] : taken) {
        if (null_counts_as_absent(*member, fields_[index])) continue;
        if (auto error = fields_[index].assign(*member, nullptr)) return error;
        seen[index] = true;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (!seen[i] && fields_[i].presence == Presence::Required) return missing_field(fields_[i].key);
    }
    return std::nullopt;
}

std::optional<std::string> RecordReader::read_array(const Json& value) const {
    std::size_t length = value.size();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (i < length) {
            if (auto error = fields_[i].assign(value[i], nullptr)) return error;
        } else if (fields_[i].presence != Presence::Default) {
            return invalid_length(i, array_text_);
        }
    }
    if (length > fields_.size()) return invalid_length(length, "fewer elements in array");
    return std::nullopt;
}

std::optional<std::string> RecordReader::read(const TextOrderValue& value) const {
    if (!value.shape.is_object()) return invalid_type_of(value.shape, struct_text_);
    std::vector<bool> seen(fields_.size(), false);
    for (const TextOrderMember& member : value.members) {
        const auto named = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.named(member.key); });
        if (named == fields_.end()) continue;
        const auto index = static_cast<std::size_t>(named - fields_.begin());
        if (seen[index] && options_.duplicates == DuplicateKeys::Refuse) return duplicate_field(named->key);
        seen[index] = true;
        if (null_counts_as_absent(member.value.shape, *named)) continue;
        if (auto error = named->assign(member.value.shape, &member.value)) return error;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (!seen[i] && fields_[i].presence == Presence::Required) return missing_field(fields_[i].key);
    }
    return std::nullopt;
}

}  // namespace tessel::json_read
