// The signalling messages' strict reader (the JSON reader kit, in text order, then each kind's required fields) and
// their compact writer. Every kind is read and written through one record of all the keys, so each key has one
// JSON type and one place in the key order whatever the kind.
#include "rtc/signaling/signaling_messages.h"

#include <nlohmann/json.hpp>

#include "core/json_record_reader.h"
#include "core/utf8.h"

namespace tessel::rtc {

namespace {

// Every key a message may hold, as the JSON has it.
struct WireMsg {
    // The one key that is not optional: the reader requires it and each wire_of sets it, so
    // write_out_msg writes it without a test.
    std::string type;
    std::optional<std::string> join_id;
    std::optional<std::string> peer_id;
    std::optional<std::string> sdp;
    std::optional<std::string> candidate;
    std::optional<std::string> sdp_mid;
    // Index 0 is a real media line, so absence is told by the empty optional and not by the value;
    // write_out_msg writes a 0 that is present.
    std::optional<std::uint16_t> sdp_mline_index;
    std::optional<std::string> username_fragment;
    std::optional<std::string> reason;  // read only
};

// Checks the syntax, the type of each key and the presence of "type"; which other keys a kind
// needs is left to kind_of. Both failures become none, so the caller cannot tell broken JSON from
// a key of the wrong type.
std::optional<WireMsg> read_wire_msg(std::string_view text) {
    auto parsed = json_read::parse_json_text_order(text);
    if (!parsed) return std::nullopt;
    using json_read::Presence;
    using json_read::read_optional_text;
    constexpr auto optional = Presence::Default;
    constexpr json_read::RecordOptions options{DuplicateKeys::Refuse, true};
    WireMsg m;
    // read_u16 yields a bare number while the field is optional, so this wraps the number and
    // passes an error on unchanged.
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
    // The fields are read straight into m, so on an error it is dropped whole and no partly filled
    // record gets out.
    if (error) return std::nullopt;
    return m;
}

// The kind of a message that was read, or none when it lacks a field its kind must have.
std::optional<InMsg> kind_of(WireMsg m) {
    // Only presence is tested in this function: a join_id that holds an empty string still makes a
    // JoinIn.
    if (m.type == "join") {
        if (!m.join_id) return std::nullopt;
        return JoinIn{std::move(*m.join_id)};
    }
    if (m.type == "offer") {
        if (!m.peer_id || !m.sdp) return std::nullopt;
        return OfferIn{std::move(m.join_id), std::move(*m.peer_id), std::move(*m.sdp)};
    }
    if (m.type == "answer") {
        // All three are plain strings in AnswerIn, and dereferencing an empty optional is
        // undefined, so this test must come before the moves.
        if (!m.join_id || !m.peer_id || !m.sdp) return std::nullopt;
        return AnswerIn{std::move(*m.join_id), std::move(*m.peer_id), std::move(*m.sdp)};
    }
    if (m.type == "candidate") {
        if (!m.candidate) return std::nullopt;
        // CandidateInit is filled by position, and sdp_mid and username_fragment have the same
        // type: swapping them would still compile.
        return CandidateIn{std::move(m.join_id), CandidateInit{std::move(*m.candidate), std::move(m.sdp_mid),
                                                               m.sdp_mline_index, std::move(m.username_fragment)}};
    }
    if (m.type == "error") return ErrorIn{std::move(m.reason)};
    // An unknown type is not a failure: {"type":"x"} becomes OtherIn{"x"}, and any other known
    // keys it had are dropped.
    return OtherIn{std::move(m.type)};
}

// One overload for each alternative of OutMsg; std::visit in write_out_msg picks it by type, so a
// new alternative without an overload does not compile. Fields left unset here are left out of the
// JSON.
WireMsg wire_of(const OfferOut& m) {
    WireMsg w;
    w.type = "offer";
    w.join_id = m.join_id;
    w.peer_id = m.peer_id;
    w.sdp = m.sdp;
    return w;
}
WireMsg wire_of(const AnswerOut& m) {
    WireMsg w;
    w.type = "answer";
    w.peer_id = m.peer_id;
    w.sdp = m.sdp;
    return w;
}
WireMsg wire_of(const CandidateOut& m) {
    WireMsg w;
    w.type = "candidate";
    w.join_id = m.join_id;
    w.candidate = m.candidate.candidate;
    w.sdp_mid = m.candidate.sdp_mid;
    w.sdp_mline_index = m.candidate.sdp_mline_index;
    w.username_fragment = m.candidate.username_fragment;
    return w;
}
// Leaves reason unset; write_out_msg has no line for that key, so setting it here would change
// nothing on the wire.
WireMsg wire_of(const RefusalOut& m) {
    WireMsg w;
    w.type = "error";
    w.join_id = m.join_id;
    return w;
}

}  // namespace

// Two stages, either of which can refuse: {"type":"offer","peerId":"p"} passes read_wire_msg, then
// kind_of returns none because sdp is absent.
std::optional<InMsg> read_in_msg(std::string_view text) {
    auto wire = read_wire_msg(text);
    if (!wire) return std::nullopt;
    return kind_of(std::move(*wire));
}

std::optional<InMsg> parse_in_msg(const web::WebSocketMessage& message) {
    using Kind = web::WebSocketMessage::Kind;
    if (message.kind == Kind::Text) return read_in_msg(message.data);
    // Closed and Error messages fall through to none just as malformed text does, so a caller that
    // must notice the end of the socket has to look at message.kind itself.
    if (message.kind == Kind::Binary && is_valid_utf8(message.data)) return read_in_msg(message.data);
    return std::nullopt;
}

std::string write_out_msg(const OutMsg& message) {
    const WireMsg m = std::visit([](const auto& kind) { return wire_of(kind); }, message);
    // ordered_json keeps insertion order, so the order of the statements below is the key order on
    // the wire; the plain json type would sort the keys.
    nlohmann::ordered_json out;
    out["type"] = m.type;
    auto put = [&out](const char* key, const std::optional<std::string>& value) {
        if (value) out[key] = *value;
    };
    put("joinId", m.join_id);
    put("peerId", m.peer_id);
    put("sdp", m.sdp);
    put("candidate", m.candidate);
    put("sdpMid", m.sdp_mid);
    if (m.sdp_mline_index) out["sdpMLineIndex"] = *m.sdp_mline_index;
    put("usernameFragment", m.username_fragment);
    // Indent -1 gives one compact line, and false leaves non-ASCII text unescaped. The replace
    // handler matters because the default one throws on invalid UTF-8.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tessel::rtc
