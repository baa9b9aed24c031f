// Reads a record from a JSON object (keys in ascending byte order, unknown keys skipped) or from its
// positional array form, with the exact messages of the strict readers. Used by every typed record reader.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_value_read.h"

namespace tessel::json_read {

// What an absent field means.
enum class Presence : std::uint8_t {
    Required,        // object form: "missing field `{key}`"; array form: the element must be present
    Default,         // absent in either form: the field keeps the value it already holds
    NoneWhenAbsent,  // an optional value: absent key gives none, but in the array form the element must be present
};

// Describes one record by its fields (in declaration order) and reads it into caller-owned variables:
//
//   GainData d;
//   auto error = RecordReader("struct GainData", "struct GainData with 2 elements")
//                    .field("gainDb", d.gain_db, read_f32, Presence::Required)
//                    .field("bypassed", d.bypassed, read_bool, Presence::Default)
//                    .read(value);
//
// The variables must hold their defaults before `read`; on failure they may hold part of the record,
// so callers return only the message. The reader keeps references: use it within one expression.
class RecordReader {
public:
    // `struct_text` names the record when the whole value has the wrong type ("struct GainData");
    // `array_text` when its array form is too short ("struct GainData with 2 elements").
    RecordReader(std::string_view struct_text, std::string_view array_text = {})
        : struct_text_(struct_text), array_text_(array_text) {}

    template <typename T, typename Convert>
    RecordReader& field(std::string_view key, T& out, Convert convert, Presence presence) {
        fields_.push_back(Field{key, presence, [&out, convert](const Json& value) -> std::optional<std::string> {
                                    auto result = convert(value);
                                    if (!result) return std::move(result).error();
                                    out = std::move(result).value();
                                    return std::nullopt;
                                }});
        return *this;
    }

    // The first message, or none when the whole record was read.
    // Object form: matched keys are converted in ascending byte order of the key (the first failure wins),
    // then the first absent required field in declaration order is reported. Array form: element i is
    // field i; a short array fails at the first missing field that needs an element ("invalid length {i},
    // expected {array text}"), a long one with "invalid length {n}, expected fewer elements in array".
    // Any other value: "invalid type: {found}, expected {struct text}".
    std::optional<std::string> read(const Json& value) const;

    // `read`, then the record whose fields were bound: `return RecordReader(...).field(...).read_into(value, d);`
    template <typename T>
    ReadResult<T> read_into(const Json& value, T& record) const {
        if (auto error = read(value)) return Unexpected(std::move(*error));
        return std::move(record);
    }

private:
    struct Field {
        std::string_view key;
        Presence presence;
        std::function<std::optional<std::string>(const Json&)> assign;
    };
    std::string_view struct_text_;
    std::string_view array_text_;
    std::vector<Field> fields_;
};

}  // namespace tessel::json_read
