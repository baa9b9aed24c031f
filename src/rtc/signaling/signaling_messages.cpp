// The signalling messages' strict reader (the JSON reader kit, in text order) and their compact writer.
#include "rtc/signaling/signaling_messages.h"

#include <nlohmann/json.hpp>

#include "core/json_record_reader.h"
#include "core/utf8.h"

namespace tessel::rtc {

std::optional<InMsg> read_in_msg(std::string_view text) {
    auto parsed = json_read::parse_json_text_order(text);
    if (!parsed) return std::nullopt;
    using json_read::Presence;
    using json_read::read_optional_text;
    constexpr auto optional = Presence::Default;
    constexpr json_read::RecordOptions options{DuplicateKeys::Refuse, true};
    InMsg m;
    auto read_index = [](const json_read::Json& value) -> json_read::ReadResult<std::optional<std::uint16_t>> {
        auto index = json_read::read_u16(value);
        if (!index) return Unexpected(std::move(index).error());
        return std::optional<std::uint16_t>(*index);
    };
    auto error = json_read::RecordReader("struct InMsg", {}, options)
                     .field("type", m.type, json_read::read_text, Presence::Required)
                     .field("joinId", m.join_id, read_optional_text, optional)
                     .field("peerId", m.peer_id, read_optional_text, optional)
                     .field("sdp", m.sdp, read_optional_text, optional)
                     .field("candidate", m.candidate, read_optional_text, optional)
                     .field("sdpMid", m.sdp_mid, read_optional_text, optional)
                     .field("sdpMLineIndex", m.sdp_mline_index, read_index, optional)
                     .field("usernameFragment", m.username_fragment, read_optional_text, optional)
                     .field("reason", m.reason, read_optional_text, optional)
                     .read(*parsed);
    if (error) return std::nullopt;
    return m;
}

std::optional<InMsg> parse_in_msg(const web::WebSocketMessage& message) {
    using Kind = web::WebSocketMessage::Kind;
    if (message.kind == Kind::Text) return read_in_msg(message.data);
    if (message.kind == Kind::Binary && is_valid_utf8(message.data)) return read_in_msg(message.data);
    return std::nullopt;
}

std::string write_out_msg(const OutMsg& message) {
    nlohmann::ordered_json out;
    out["type"] = message.type;
    auto put = [&out](const char* key, const std::optional<std::string>& value) {
        if (value) out[key] = *value;
    };
    put("joinId", message.join_id);
    put("peerId", message.peer_id);
    put("sdp", message.sdp);
    put("candidate", message.candidate);
    put("sdpMid", message.sdp_mid);
    if (message.sdp_mline_index) out["sdpMLineIndex"] = *message.sdp_mline_index;
    put("usernameFragment", message.username_fragment);
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<CandidateInit> candidate_of(const InMsg& message) {
    if (!message.candidate) return std::nullopt;
    return CandidateInit{*message.candidate, message.sdp_mid, message.sdp_mline_index, message.username_fragment};
}

}  // namespace tessel::rtc
