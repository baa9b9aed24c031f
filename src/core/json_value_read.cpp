// Strict conversions of one JSON value (text, bool, numbers of a given width, enum names) with exact messages.
// Used by the record readers of the graph, the recording format and the command and network readers.
#include "core/json_value_read.h"

#include <cmath>
#include <limits>

namespace tessel::json_read {
namespace {

// Reads an unsigned integer of at most `max`, naming the type `what` in messages.
ReadResult<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view what) {
    // A DOM built in code holds non-negative integers as signed numbers too; only the value counts.
    bool integer = value.is_number_unsigned() || value.is_number_integer();
    if (!integer) return Unexpected(invalid_type_of(value, what));
    if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
        return Unexpected(invalid_value(describe_value(value), what));
    }
    auto n = value.get<std::uint64_t>();
    if (n > max) return Unexpected(invalid_value(describe_value(value), what));
    return n;
}

}  // namespace

ReadResult<std::string> read_text(const Json& value) {
    if (!value.is_string()) return Unexpected(invalid_type_of(value, "a string"));
    return value.get<std::string>();
}

ReadResult<std::optional<std::string>> read_optional_text(const Json& value) {
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string()) return Unexpected(invalid_type_of(value, "a string"));
    return std::optional<std::string>(value.get<std::string>());
}

ReadResult<bool> read_bool(const Json& value) {
    if (!value.is_boolean()) return Unexpected(invalid_type_of(value, "a boolean"));
    return value.get<bool>();
}

float narrow_to_f32(double value) {
    constexpr double max = std::numeric_limits<float>::max();
    // Halfway between the largest float and the next power of two: from here on the nearest is infinity.
    constexpr double overflow = 0x1.ffffffp+127;
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    if (value >= overflow) return std::numeric_limits<float>::infinity();
    if (value <= -overflow) return -std::numeric_limits<float>::infinity();
    if (value > max) return std::numeric_limits<float>::max();
    if (value < -max) return -std::numeric_limits<float>::max();
    return static_cast<float>(value);
}

ReadResult<float> read_f32(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_unsigned: return static_cast<float>(value.get<std::uint64_t>());
        case Json::value_t::number_integer: return static_cast<float>(value.get<std::int64_t>());
        case Json::value_t::number_float: {
            // Beyond the float range is out of range, not an infinity: an infinite volume or gain would fill the
            // audio it touches with infinities and NaNs until the pipeline is built again.
            const float narrowed = narrow_to_f32(value.get<double>());
            if (std::isinf(narrowed)) return Unexpected(invalid_value(describe_value(value), "f32"));
            return narrowed;
        }
        default: return Unexpected(invalid_type_of(value, "f32"));
    }
}

ReadResult<double> read_f64(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
        case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
        case Json::value_t::number_float: return value.get<double>();
        default: return Unexpected(invalid_type_of(value, "f64"));
    }
}

ReadResult<std::uint16_t> read_u16(const Json& value) {
    auto n = read_unsigned(value, std::numeric_limits<std::uint16_t>::max(), "u16");
    if (!n) return Unexpected(std::move(n).error());
    return static_cast<std::uint16_t>(*n);
}

ReadResult<std::uint32_t> read_u32(const Json& value) {
    auto n = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n) return Unexpected(std::move(n).error());
    return static_cast<std::uint32_t>(*n);
}

ReadResult<std::uint64_t> read_u64(const Json& value) {
    return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

ReadResult<std::int64_t> read_i64(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Unexpected(invalid_value(describe_value(value), "i64"));
        }
        return static_cast<std::int64_t>(n);
    }
    return Unexpected(invalid_type_of(value, "i64"));
}

ReadResult<std::size_t> read_enum_index(const Json& value, std::span<const std::string_view> names, UnitForm unit) {
    auto find = [&](std::string_view text) -> ReadResult<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == text) return i;
        }
        return Unexpected(unknown_variant(text, names));
    };
    if (value.is_string()) return find(value.get_ref<const std::string&>());
    if (value.is_object()) {
        if (value.size() != 1) return Unexpected(invalid_value("map", "map with a single key"));
        auto member = value.begin();
        auto index = find(member.key());
        if (!index) return index;
        const Json& inner = member.value();
        bool is_unit = inner.is_null() || (unit == UnitForm::NullOrEmptyMap && inner.is_object() && inner.empty());
        if (!is_unit) return Unexpected(invalid_type_of(inner, "unit"));
        return index;
    }
    return Unexpected(invalid_type_of(value, "string or map"));
}

}  // namespace tessel::json_read
