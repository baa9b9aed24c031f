// Strict conversions of one JSON value (text, bool, numbers of a given width, enum names) with exact messages.
// Used by the record readers of the graph, the recording format and the command and network readers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/json_read_error.h"

namespace tessel::json_read {

// A converted value or the reader's message.
template <typename T>
using ReadResult = Expected<T, std::string>;

// A string, unchanged (no trimming). Else "invalid type: {found}, expected a string".
ReadResult<std::string> read_text(const Json& value);
// A string, or null for none. Else the same message as read_text.
ReadResult<std::optional<std::string>> read_optional_text(const Json& value);
// true or false only. Else "invalid type: {found}, expected a boolean".
ReadResult<bool> read_bool(const Json& value);
// Any number, to the nearest 32-bit float. A number whose nearest float is an infinity is refused with
// "invalid value: floating point `{x}`, expected f32"; anything else with "invalid type: {found}, expected f32".
ReadResult<float> read_f32(const Json& value);
// Any number as a 64-bit float. Else "invalid type: {found}, expected f64".
ReadResult<double> read_f64(const Json& value);
// An integer written without fraction or exponent, within the type's range.
// Out of range: "invalid value: integer `{n}`, expected u16"; a float: "invalid type: floating point `{x}`,
// expected u16"; anything else: "invalid type: {found}, expected u16". The same with u32, u64, i64.
ReadResult<std::uint16_t> read_u16(const Json& value);
ReadResult<std::uint32_t> read_u32(const Json& value);
ReadResult<std::uint64_t> read_u64(const Json& value);
ReadResult<std::int64_t> read_i64(const Json& value);

// The nearest 32-bit float of a double, with overflow to plus or minus infinity (no undefined behaviour).
float narrow_to_f32(double value);

// What the value of the one-key object form of an enum may be.
enum class UnitForm : std::uint8_t {
    NullOnly,        // {"name": null}
    NullOrEmptyMap,  // {"name": null} or {"name": {}} (the members of a tagged record)
};

// Reads an enum given by its names (declaration order) and returns the index of the value:
// a string naming a value; or an object with exactly one key naming a value whose member is a unit.
// Messages: "unknown variant `{text}`, expected {name list}"; "invalid type: {found}, expected unit";
// "invalid value: map, expected map with a single key"; "invalid type: {found}, expected string or map".
ReadResult<std::size_t> read_enum_index(const Json& value, std::span<const std::string_view> names,
                                        UnitForm unit = UnitForm::NullOnly);

}  // namespace tessel::json_read
