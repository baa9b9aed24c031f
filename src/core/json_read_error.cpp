// The messages of the strict JSON readers: how an offending value is described and the five message forms.
// Used by every record reader (graph node data, recording formats, command arguments, network messages).
#include "core/json_read_error.h"

#include "core/debug_quote.h"
#include "core/outside_text.h"
#include "core/plain_float.h"

namespace tessel::json_read {

// Builds the error texts of the JSON readers, mostly as what was found followed by what was
// expected. describe_value words the found part from a JSON value, and invalid_type_of passes it
// on to invalid_type. Scalars show their value, while arrays and objects give only their kind, so
// a large container does not swell the message. The functions keep no state and return new
// strings.
std::string describe_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        // Unsigned and signed integers are read by their own types: 18446744073709551615 fits only
        // the unsigned one, -1 only the signed one.
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + format_plain_float(value.get<double>()) + "`";
        case Json::value_t::string: return "string " + debug_quoted(outside_text(value.get_ref<const std::string&>()));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: break;
    }
    return "unknown value";
}

namespace {

// With "invalid type: ", "null" and "a string" this gives "invalid type: null, expected a string".
std::string message(std::string_view head, std::string_view found, std::string_view what) {
    std::string out(head);
    out += found;
    out += ", expected ";
    out += what;
    return out;
}

}  // namespace

std::string invalid_type(std::string_view found, std::string_view what) {
    return message("invalid type: ", found, what);
}

std::string invalid_type_of(const Json& value, std::string_view what) { return invalid_type(describe_value(value), what); }

// `found` goes in as it is, so the caller words it first, for instance with describe_value.
std::string invalid_value(std::string_view found, std::string_view what) {
    return message("invalid value: ", found, what);
}

std::string invalid_length(std::size_t n, std::string_view what) {
    std::string out = "invalid length " + std::to_string(n) + ", expected ";
    out += what;
    return out;
}

std::string missing_field(std::string_view key) {
    std::string out = "missing field `";
    out += key;
    out += '`';
    return out;
}

std::string duplicate_field(std::string_view key) {
    std::string out = "duplicate field `";
    out += key;
    out += '`';
    return out;
}

// The wording follows the count: one name gives "`a`", two give "`a` or `b`", three give "one of
// `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names) {
    std::string out;
    auto quoted = [&](std::string_view n) {
        out += '`';
        out += n;
        out += '`';
    };
    switch (names.size()) {
        case 0: return "there are no variants";
        case 1: quoted(names[0]); return out;
        case 2:
            quoted(names[0]);
            out += " or ";
            quoted(names[1]);
            return out;
        default:
            // Assigns rather than appends, which is fine as nothing has been quoted into `out`
            // yet.
            out = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i > 0) out += ", ";
                quoted(names[i]);
            }
            return out;
    }
}

// The offending text passes through outside_text first; the accepted names are inserted as given.
// For "c" against a and b the result is "unknown variant `c`, expected `a` or `b`", provided
// outside_text leaves "c" as it is.
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names) {
    std::string out = "unknown variant `";
    out += outside_text(text);
    out += "`, expected ";
    out += name_list(names);
    return out;
}

}  // namespace tessel::json_read
