// What travels on a room's signalling socket: the messages read from the service (InMsg, read strictly: a key
// given twice, a wrong type or anything after the object refuses the message) and those written to it (OutMsg,
// compact JSON in a fixed key order, absent values left out). Used by the host and guest sessions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rtc/stack/candidate_init.h"
#include "web/secure_web_socket.h"

namespace tessel::rtc {

struct InMsg {
    std::string type;
    std::optional<std::string> join_id;
    std::optional<std::string> peer_id;
    std::optional<std::string> sdp;
    std::optional<std::string> candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    std::optional<std::string> username_fragment;
    std::optional<std::string> reason;

    bool operator==(const InMsg&) const = default;
};

struct OutMsg {
    std::string type;
    std::optional<std::string> join_id;
    std::optional<std::string> peer_id;
    std::optional<std::string> sdp;
    std::optional<std::string> candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    std::optional<std::string> username_fragment;
};

// One JSON text as an InMsg, or none.
std::optional<InMsg> read_in_msg(std::string_view text);
// A text message, or a binary one whose payload is valid UTF-8, as an InMsg; none for anything else.
std::optional<InMsg> parse_in_msg(const web::WebSocketMessage& message);

// {"type":..,"joinId":..,"peerId":..,"sdp":..,"candidate":..,"sdpMid":..,"sdpMLineIndex":..,"usernameFragment":..}
// with only the present values; never fails (text that is not UTF-8 is written with replacement characters).
std::string write_out_msg(const OutMsg& message);

// The candidate of a "candidate" message, when it has one.
std::optional<CandidateInit> candidate_of(const InMsg& message);

}  // namespace tessel::rtc
