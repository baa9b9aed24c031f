// The strict reading of the speech service's JSON records: accepted aliases, a key given twice refuses the record,
// null counts as absent for optional fields, unknown keys are skipped. Used by the ticket and control-frame readers.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/json_value_read.h"

namespace tessel::net {

struct StrictJsonMember;

// A JSON value as the strict readers see it. Scalars are held as they are; an array or an object deeper than the
// records go is held as an empty array or object (its shape is all a message needs). The objects a record reads
// keep every member in text order, repeated keys included, which a DOM would fold into one.
struct StrictJsonValue {
    json_read::Json shape;
    std::vector<StrictJsonMember> members;  // filled for objects down to the kept depth
};

struct StrictJsonMember {
    std::string key;
    StrictJsonValue value;
};

// Parses one JSON text, keeping the members of the outer object and of the objects directly inside it.
// Fails with the messages of parse_json ("invalid JSON at line {l} column {c}: {detail}" and so on).
Expected<StrictJsonValue, std::string> parse_strict_json(std::string_view text);

// Whether an absent or null field is an error.
enum class FieldNeed : std::uint8_t { Required, Optional };

// Reads a record from a StrictJsonValue into caller-owned variables, the way RecordReader does for DOM values:
//
//   TtsStreamFormat f;
//   auto error = StrictRecordReader("struct TtsStreamFormat")
//                    .field({"encoding"}, f.encoding, strict_text, FieldNeed::Required)
//                    .read(value);
//
// Members are taken in text order: one whose key is neither a field's name nor one of its aliases is skipped;
// a second member for the same field fails with "duplicate field `{first name}`"; a conversion failure is
// returned as it is. Then the first required field that never appeared fails with "missing field `{first name}`".
// A null member of an optional field leaves the field absent (its variable keeps its default); a null member of
// a required field goes to the conversion, which refuses it. A value that is not an object fails with
// "invalid type: {found}, expected {struct text}".
class StrictRecordReader {
public:
    explicit StrictRecordReader(std::string_view struct_text) : struct_text_(struct_text) {}

    template <typename T, typename Convert>
    StrictRecordReader& field(std::initializer_list<std::string_view> names, T& out, Convert convert, FieldNeed need) {
        fields_.push_back(Field{std::vector<std::string_view>(names), need,
                                [&out, convert](const StrictJsonValue& value) -> std::optional<std::string> {
                                    auto result = convert(value);
                                    if (!result) return std::move(result).error();
                                    out = std::move(result).value();
                                    return std::nullopt;
                                }});
        return *this;
    }

    // The first message, or none when the record was read.
    std::optional<std::string> read(const StrictJsonValue& value) const;

private:
    struct Field {
        std::vector<std::string_view> names;  // the first is the field's own name, the rest its aliases
        FieldNeed need;
        std::function<std::optional<std::string>(const StrictJsonValue&)> assign;
    };
    std::string_view struct_text_;
    std::vector<Field> fields_;
};

// The conversions of the speech records' field types: a JSON string (escapes decoded); an integer from 0 to
// 4294967295 written without fraction or exponent; true or false.
json_read::ReadResult<std::string> strict_text(const StrictJsonValue& value);
json_read::ReadResult<std::uint32_t> strict_u32(const StrictJsonValue& value);
json_read::ReadResult<bool> strict_flag(const StrictJsonValue& value);

}  // namespace tessel::net
