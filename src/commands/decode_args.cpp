// The readers of each argument kind and the error framing of argument decoding.
// Called by the dispatcher and by the argument-decoding fuzz target.
#include "commands/decode_args.h"

#include <array>

#include "core/json_read_error.h"
#include "core/json_value_read.h"

namespace tessel::commands {

namespace {

// Decoding runs from the command's spec to its values: decode_args walks the declared keys,
// decode_value picks a reader by kind, and lift or a reader written here wraps the result as an
// ArgValue. The readers return only the detail of a failure; decode_args alone adds the command
// and key to it through argument_error. Nothing is shared between calls, and a failure drops the
// values already read.
constexpr std::array<std::string_view, 2> DEVICE_KIND_NAMES{"input", "output"};

// Moves either the value or the error out of a reader's result, so a kind whose reader returns a
// ReadResult needs one line in decode_value. T must be a type an ArgValue can be built from.
template <typename T>
Expected<ArgValue, std::string> lift(json_read::ReadResult<T> read) {
    if (!read) return Unexpected(std::move(read).error());
    return ArgValue(std::move(*read));
}

Expected<ArgValue, std::string> read_text_list(const nlohmann::json& value) {
    if (!value.is_array()) return Unexpected(json_read::invalid_type_of(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        // The first element that is not text ends the read with its own message, which does not
        // give its position: ["a", 5] fails on the 5 and "a" is dropped. An empty array gives an
        // empty list.
        auto text = json_read::read_text(element);
        if (!text) return Unexpected(std::move(text).error());
        out.push_back(std::move(*text));
    }
    return ArgValue(std::move(out));
}

Expected<ArgValue, std::string> read_device_kind(const nlohmann::json& value) {
    auto index = json_read::read_enum_index(value, DEVICE_KIND_NAMES);
    if (!index) return Unexpected(std::move(index).error());
    // The index follows the order of DEVICE_KIND_NAMES, so the two must change together: 0 is
    // "input", and whatever else the array holds decodes as Output.
    return ArgValue(*index == 0 ? DeviceKind::Input : DeviceKind::Output);
}

}  // namespace

std::string missing_key_detail(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

Expected<ArgValue, std::string> decode_value(ArgKind kind, const nlohmann::json& value) {
    switch (kind) {
    case ArgKind::Text: return lift(json_read::read_text(value));
    case ArgKind::Bool: return lift(json_read::read_bool(value));
    case ArgKind::F32: return lift(json_read::read_f32(value));
    case ArgKind::U16: return lift(json_read::read_u16(value));
    case ArgKind::U32: return lift(json_read::read_u32(value));
    case ArgKind::I64: return lift(json_read::read_i64(value));
    // Takes the JSON value unread, so null or a value of any shape passes; checking it is left to
    // the command.
    case ArgKind::Json: return ArgValue(value);
    case ArgKind::DeviceKind: return read_device_kind(value);
    case ArgKind::OpusApplication: return lift(read_opus_application(value));
    case ArgKind::NetCodec: return lift(read_net_codec(value));
    case ArgKind::WebRtcProfile: return lift(read_webrtc_profile(value));
    case ArgKind::TextList: return read_text_list(value);
    case ArgKind::Graph: return lift(read_graph_spec(value));
    case ArgKind::VirtualDevices: return lift(read_virtual_devices(value));
    }
    // Reached only by a kind that has no case above.
    return Unexpected(std::string("unknown argument kind"));
}

Expected<CommandArgs, std::string> decode_args(const CommandSpec& spec, const CallBody& body) {
    std::vector<ArgValue> values;
    // Returns before the body is looked at, so a command without arguments accepts any body, raw
    // bytes included.
    if (spec.args.empty()) return CommandArgs(&spec, std::move(values));
    // Must come before the std::get below, which throws if the variant holds RawBytes. The error
    // names the first declared key, the one that decoding would have read first.
    if (std::holds_alternative<RawBytes>(body)) {
        const std::string_view key = spec.args.front().key;
        return Unexpected(argument_error(spec.name, key,
                                         "command " + std::string(spec.name) + " expected a value for key " +
                                             std::string(key) + " but the IPC call used a bytes payload"));
    }
    const nlohmann::json& object = std::get<nlohmann::json>(body);
    values.reserve(spec.args.size());
    for (const ArgSpec& arg : spec.args) {
        const auto found = object.is_object() ? object.find(arg.key) : object.end();
        // A body that is not an object, such as an array, is reported as its first declared key
        // missing. A key present with the value null counts as found and goes to its reader.
        if (!object.is_object() || found == object.end())
            return Unexpected(argument_error(spec.name, arg.key, missing_key_detail(spec.name, arg.key)));
        auto value = decode_value(arg.kind, *found);
        if (!value) return Unexpected(argument_error(spec.name, arg.key, value.error()));
        // Values are added in step with the spec, so values[i] belongs to spec.args[i].
        values.push_back(std::move(*value));
    }
    return CommandArgs(&spec, std::move(values));
}

}  // namespace tessel::commands
