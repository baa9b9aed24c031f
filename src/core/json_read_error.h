// The messages of the strict JSON readers: how an offending value is described and the five message forms.
// Used by every record reader (graph node data, recording formats, command arguments, network messages).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessel::json_read {

using Json = nlohmann::json;

// What a message says about the value it met: "null", "boolean `true`", "integer `-1`",
// "floating point `5004.5`", "string \"abc\"", "sequence" or "map".
std::string describe_value(const Json& value);

// "invalid type: {found}, expected {what}"
std::string invalid_type(std::string_view found, std::string_view what);
// The same with the description of `value` as {found}.
std::string invalid_type_of(const Json& value, std::string_view what);
// "invalid value: {found}, expected {what}"
std::string invalid_value(std::string_view found, std::string_view what);
// "invalid length {n}, expected {what}"
std::string invalid_length(std::size_t n, std::string_view what);
// "missing field `{key}`"
std::string missing_field(std::string_view key);
// "duplicate field `{key}`"
std::string duplicate_field(std::string_view key);
// "unknown variant `{text}`, expected {name list}"
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names);

// The accepted names of an enum in a message: "`a`" for one, "`a` or `b`" for two,
// "one of `a`, `b`, `c`" for more, "there are no variants" for none.
std::string name_list(std::span<const std::string_view> names);

}  // namespace tessel::json_read
