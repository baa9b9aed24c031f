// A JSON value whose objects keep every member in text order, a repeated key included (the DOM folds repeats into
// one and sorts the rest): what a record reader needs to refuse a field given twice. Read by RecordReader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/json_read_error.h"

namespace tessel::json_read {

struct TextOrderMember;

// Scalars are held as they are; an array, or an object deeper than the records go, is held as an empty array or
// object (its shape is all a message needs). The objects down to the kept depth list their members in `members`.
struct TextOrderValue {
    Json shape;
    std::vector<TextOrderMember> members;
};

struct TextOrderMember {
    std::string key;
    TextOrderValue value;
};

// Parses one JSON text, keeping the members of the outer object and of the objects directly inside it.
// Fails with the messages of parse_json ("invalid JSON at line {l} column {c}: {detail}" and so on).
Expected<TextOrderValue, std::string> parse_json_text_order(std::string_view text);

// The same form of a DOM value, kept to the same depth (members in the DOM's order; a DOM holds no repeated key).
TextOrderValue text_order_of(const Json& value);

}  // namespace tessel::json_read
