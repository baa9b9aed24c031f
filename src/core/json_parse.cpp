// Parses JSON text from outside the process into a DOM with bounded nesting, finite numbers and,
// on request, refusal of repeated keys. Used for command arguments, network messages and developer tools.
#include "core/json_parse.h"

#include <cmath>
#include <optional>
#include <vector>

#include "core/json_read_error.h"

namespace tessel {
namespace {

using Json = nlohmann::json;

// Builds the DOM from SAX events without recursion; refuses what the options forbid.
class DomBuilder final : public nlohmann::json_sax<Json> {
public:
    explicit DomBuilder(const JsonParseOptions& options) : options_(options) {}

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool value) override { return put(Json(value)); }
    bool number_integer(number_integer_t value) override { return put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override {
        if (!std::isfinite(value)) return fail("number out of range");
        return put(Json(value));
    }
    bool string(string_t& value) override { return put(Json(std::move(value))); }
    bool binary(binary_t& value) override { return put(Json::binary(std::move(value))); }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& key) override {
        Json& object = *stack_.back();
        if (options_.duplicate_keys == DuplicateKeys::Refuse && object.contains(key)) {
            return fail(json_read::duplicate_field(key));
        }
        slot_ = &object[key];
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        // The lexer reports a number beyond the 64-bit float range as an out-of-range error.
        if (dynamic_cast<const nlohmann::detail::out_of_range*>(&ex) != nullptr) return fail("number out of range");
        syntax_position_ = position;
        syntax_detail_ = ex.what();
        return false;
    }

    Json root;
    std::optional<std::string> refusal;
    std::optional<std::size_t> syntax_position_;
    std::string syntax_detail_;

private:
    bool fail(std::string message) {
        refusal = std::move(message);
        return false;
    }

    // Places a finished value at the current spot and returns where it now lives.
    Json* place(Json&& value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    bool put(Json&& value) {
        place(std::move(value));
        return true;
    }

    bool open(Json&& container) {
        if (stack_.size() >= options_.max_depth) {
            return fail("JSON nested deeper than " + std::to_string(options_.max_depth) + " levels");
        }
        stack_.push_back(place(std::move(container)));
        return true;
    }

    const JsonParseOptions& options_;
    // Open containers, innermost last. An element pointer stays valid while it is on the stack:
    // only the innermost container grows.
    std::vector<Json*> stack_;
    Json* slot_ = nullptr;
};

// "at line {l} column {c}" of a byte position (the parser's position is one past the offending byte).
std::string location(std::string_view text, std::size_t position) {
    std::size_t end = position == 0 ? 0 : std::min(position - 1, text.size());
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The parser's explanation without its prefix and without the echo of the bytes it read
// (which may be anything, including invalid UTF-8).
std::string syntax_detail(const std::string& what) {
    std::string_view s(what);
    auto column = s.find("column ");
    if (column != std::string_view::npos) {
        auto colon = s.find(": ", column);
        if (colon != std::string_view::npos) s.remove_prefix(colon + 2);
    }
    auto echo = s.find("; last read");
    if (echo != std::string_view::npos) s = s.substr(0, echo);
    return std::string(s);
}

}  // namespace

Expected<nlohmann::json, std::string> parse_json(std::string_view text, const JsonParseOptions& options) {
    DomBuilder builder(options);
    bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    if (ok) return std::move(builder.root);
    if (builder.refusal) return Unexpected(std::move(*builder.refusal));
    if (builder.syntax_position_) {
        return Unexpected("invalid JSON " + location(text, *builder.syntax_position_) + ": " +
                          syntax_detail(builder.syntax_detail_));
    }
    return Unexpected(std::string("invalid JSON"));
}

}  // namespace tessel
