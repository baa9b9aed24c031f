// Reads a record from a JSON object (fields in ascending byte order of their names, unknown keys skipped), from its
// positional array form, or from a value that keeps its members in text order, with the exact messages of the
// strict readers. Aliases, a field given twice and null as absent are options. Used by every typed record reader.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_parse.h"
#include "core/json_text_order.h"
#include "core/json_value_read.h"

namespace tessel::json_read {

// What an absent field means.
enum class Presence : std::uint8_t {
    Required,        // object form: "missing field `{key}`"; array form: the element must be present
    Default,         // absent in either form: the field keeps the value it already holds
    NoneWhenAbsent,  // an optional value: absent key gives none, but in the array form the element must be present
};

// What a record accepts beyond one plain member per field.
struct RecordOptions {
    // A field met twice: the same key twice in a text-order value, or two of a field's names in any object.
    // KeepLast: the later member wins (for two names in a DOM, the later in key order). Refuse: "duplicate field
    // `{first name}`"; a DOM has no text order, so there it is found before any member is converted.
    DuplicateKeys duplicates = DuplicateKeys::KeepLast;
    // A null member of a field that is not required counts as absent: its variable keeps its value. A null member of
    // a required field still goes to the conversion, which refuses it.
    bool null_is_absent = false;
};

// Describes one record by its fields (in declaration order) and reads it into caller-owned variables:
//
//   GainData d;
//   auto error = RecordReader("struct GainData", "struct GainData with 2 elements")
//                    .field("gainDb", d.gain_db, read_f32, Presence::Required)
//                    .field("bypassed", d.bypassed, read_bool, Presence::Default)
//                    .read(value);
//
// A field may have aliases: `.field({"wsUrl", "url"}, ...)` (the first is its own name, used in messages).
// The variables must hold their defaults before `read`; on failure they may hold part of the record,
// so callers return only the message. The reader keeps references (to the variables, to the names and aliases):
// use it within one expression, or give aliases from a static array.
class RecordReader {
public:
    // `struct_text` names the record when the whole value has the wrong type ("struct GainData");
    // `array_text` when its array form is too short ("struct GainData with 2 elements").
    RecordReader(std::string_view struct_text, std::string_view array_text = {}, RecordOptions options = {})
        : struct_text_(struct_text), array_text_(array_text), options_(options) {}

    // A converter takes `const Json&`, or `const TextOrderValue&` for a nested record that is itself read in text
    // order; either returns a ReadResult.
    template <typename T, typename Convert>
    RecordReader& field(std::string_view key, T& out, Convert convert, Presence presence) {
        return add(key, {}, out, std::move(convert), presence);
    }
    template <typename T, typename Convert>
    RecordReader& field(std::initializer_list<std::string_view> names, T& out, Convert convert, Presence presence) {
        return field(std::span<const std::string_view>(names.begin(), names.size()), out, std::move(convert), presence);
    }
    template <typename T, typename Convert>
    RecordReader& field(std::span<const std::string_view> names, T& out, Convert convert, Presence presence) {
        return add(names.front(), names.subspan(1), out, std::move(convert), presence);
    }

    // The first message, or none when the whole record was read.
    // Object form: a field given twice is dealt with as the options say; then the members of the fields are
    // converted in ascending byte order of the field's own name (the first failure wins), then the first absent
    // required field in declaration order is reported. Array form: element i is field i; a short array fails at
    // the first missing field that needs an element ("invalid length {i}, expected {array text}"), a long one with
    // "invalid length {n}, expected fewer elements in array". Any other value: "invalid type: {found}, expected
    // {struct text}".
    std::optional<std::string> read(const Json& value) const;
    // Text-order form (objects only): members are taken in text order, a key that names no field is skipped, the
    // first failure wins; then the first absent required field in declaration order is reported.
    std::optional<std::string> read(const TextOrderValue& value) const;

    // `read`, then the record whose fields were bound: `return RecordReader(...).field(...).read_into(value, d);`
    template <typename Value, typename T>
    ReadResult<T> read_into(const Value& value, T& record) const {
        if (auto error = read(value)) return Unexpected(std::move(*error));
        return std::move(record);
    }

private:
    struct Field {
        std::string_view key;
        std::span<const std::string_view> aliases;
        Presence presence;
        // Converts one member: its DOM value, and the text-order value when the record is read in text order.
        std::function<std::optional<std::string>(const Json&, const TextOrderValue*)> assign;

        bool named(std::string_view name) const;
    };

    template <typename T, typename Convert>
    RecordReader& add(std::string_view key, std::span<const std::string_view> aliases, T& out, Convert convert,
                      Presence presence) {
        has_aliases_ = has_aliases_ || !aliases.empty();
        fields_.push_back(Field{key, aliases, presence,
                                [&out, convert](const Json& value, const TextOrderValue* kept) -> std::optional<std::string> {
                                    auto result = [&] {
                                        if constexpr (std::is_invocable_v<const Convert&, const TextOrderValue&>)
                                            return kept ? convert(*kept) : convert(text_order_of(value));
                                        else
                                            return convert(value);
                                    }();
                                    if (!result) return std::move(result).error();
                                    out = std::move(result).value();
                                    return std::nullopt;
                                }});
        return *this;
    }
    std::optional<std::string> read_object(const Json& value) const;
    std::optional<std::string> read_array(const Json& value) const;
    bool null_counts_as_absent(const Json& value, const Field& field) const {
        return options_.null_is_absent && value.is_null() && field.presence != Presence::Required;
    }

    std::string_view struct_text_;
    std::string_view array_text_;
    RecordOptions options_;
    bool has_aliases_ = false;
    std::vector<Field> fields_;
};

}  // namespace tessel::json_read
