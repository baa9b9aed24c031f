// Builds a value that keeps the members of its objects in text order from SAX events, after parse_json has
// accepted the text. See json_text_order.h.
#include "core/json_text_order.h"

#include "core/json_parse.h"

namespace tessel::json_read {
namespace {

// Objects down to this depth keep their members (the outer object is depth 1): enough for a record whose
// fields hold one nested record, as the speech ticket's `format` does.
constexpr std::size_t KEPT_OBJECT_DEPTH = 2;

// Builds a TextOrderValue from the SAX events of text that parse_json has already accepted.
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
        TextOrderValue* placed = place(TextOrderValue{Json::object(), {}});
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
        place(TextOrderValue{Json::array(), {}});
        stack_.push_back(nullptr);  // array items are never record fields
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    TextOrderValue root;

private:
    bool put(Json&& scalar) {
        place(TextOrderValue{std::move(scalar), {}});
        return true;
    }

    // Stores a value at the current spot; returns it, or null when the spot's contents are not kept.
    TextOrderValue* place(TextOrderValue&& value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        std::vector<TextOrderMember>* members = stack_.back();
        if (members == nullptr) return nullptr;
        members->push_back(TextOrderMember{std::move(key_), std::move(value)});
        return &members->back().value;
    }

    // One entry per open container: where its members go, or null when they are skipped.
    std::vector<std::vector<TextOrderMember>*> stack_;
    std::string key_;
};

TextOrderValue keep(const Json& value, std::size_t objects_above) {
    if (value.is_array()) return {Json::array(), {}};
    if (!value.is_object()) return {value, {}};
    TextOrderValue out{Json::object(), {}};
    if (objects_above >= KEPT_OBJECT_DEPTH) return out;
    for (const auto& [key, member] : value.items()) out.members.push_back({key, keep(member, objects_above + 1)});
    return out;
}

}  // namespace

TextOrderValue text_order_of(const Json& value) { return keep(value, 0); }

Expected<TextOrderValue, std::string> parse_json_text_order(std::string_view text) {
    // parse_json decides what is JSON (syntax, nesting depth, number range) and words its refusals.
    auto checked = parse_json(text);
    if (!checked) return Unexpected(std::move(checked).error());
    KeepingBuilder builder;
    nlohmann::json::sax_parse(text, &builder);
    return std::move(builder.root);
}

}  // namespace tessel::json_read
