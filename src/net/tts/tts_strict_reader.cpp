// The strict reading of the speech service's JSON records: accepted aliases, a key given twice refuses the record,
// null counts as absent for optional fields, unknown keys are skipped. Used by the ticket and control-frame readers.
#include "net/tts/tts_strict_reader.h"

#include <algorithm>
#include <optional>

#include "core/json_parse.h"
#include "core/json_read_error.h"

namespace tessel::net {
namespace {

using json_read::Json;

// Objects down to this depth keep their members (the outer object is depth 1): enough for a record whose
// fields hold one nested record, as the ticket's `format` does.
constexpr std::size_t KEPT_OBJECT_DEPTH = 2;

// Builds a StrictJsonValue from the SAX events of text that parse_json has already accepted.
class KeepingBuilder final : public nlohmann::json_sax<Json> {
public:
    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool value) override { return put(Json(value)); }
    bool number_integer(number_integer_t value) override { return put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return put(Json(value)); }
    bool string(string_t& value) override { return put(Json(std::move(value))); }
    bool binary(binary_t&) override { return put(Json::array()); }

    bool start_object(std::size_t) override {
        StrictJsonValue* placed = place(StrictJsonValue{Json::object(), {}});
        bool keep = placed != nullptr && stack_.size() < KEPT_OBJECT_DEPTH;
        stack_.push_back(keep ? &placed->members : nullptr);
        return true;
    }
    bool key(string_t& key) override {
        key_ = std::move(key);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        place(StrictJsonValue{Json::array(), {}});
        stack_.push_back(nullptr);  // array items are never record fields
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    StrictJsonValue root;

private:
    bool put(Json&& scalar) {
        place(StrictJsonValue{std::move(scalar), {}});
        return true;
    }

    // Stores a value at the current spot; returns it, or null when the spot's contents are not kept.
    StrictJsonValue* place(StrictJsonValue&& value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        std::vector<StrictJsonMember>* members = stack_.back();
        if (members == nullptr) return nullptr;
        members->push_back(StrictJsonMember{std::move(key_), std::move(value)});
        return &members->back().value;
    }

    // One entry per open container: where its members go, or null when they are skipped.
    std::vector<std::vector<StrictJsonMember>*> stack_;
    std::string key_;
};

}  // namespace

Expected<StrictJsonValue, std::string> parse_strict_json(std::string_view text) {
    // parse_json decides what is JSON (syntax, nesting depth, number range) and words its refusals.
    auto checked = parse_json(text);
    if (!checked) return Unexpected(std::move(checked).error());
    KeepingBuilder builder;
    nlohmann::json::sax_parse(text, &builder);
    return std::move(builder.root);
}

std::optional<std::string> StrictRecordReader::read(const StrictJsonValue& value) const {
    if (!value.shape.is_object()) return json_read::invalid_type_of(value.shape, struct_text_);
    std::vector<bool> seen(fields_.size(), false);
    for (const StrictJsonMember& member : value.members) {
        auto named = std::find_if(fields_.begin(), fields_.end(), [&](const Field& field) {
            return std::find(field.names.begin(), field.names.end(), member.key) != field.names.end();
        });
        if (named == fields_.end()) continue;
        auto index = static_cast<std::size_t>(named - fields_.begin());
        if (seen[index]) return json_read::duplicate_field(named->names.front());
        seen[index] = true;
        if (member.value.shape.is_null() && named->need == FieldNeed::Optional) continue;
        if (auto error = named->assign(member.value)) return error;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (!seen[i] && fields_[i].need == FieldNeed::Required) return json_read::missing_field(fields_[i].names.front());
    }
    return std::nullopt;
}

json_read::ReadResult<std::string> strict_text(const StrictJsonValue& value) { return json_read::read_text(value.shape); }

json_read::ReadResult<std::uint32_t> strict_u32(const StrictJsonValue& value) { return json_read::read_u32(value.shape); }

json_read::ReadResult<bool> strict_flag(const StrictJsonValue& value) { return json_read::read_bool(value.shape); }

}  // namespace tessel::net
