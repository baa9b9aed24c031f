// What travels on a room's signalling socket, one type per kind: the messages read from the service (InMsg, read
// strictly: a key given twice, a wrong type, anything after the object or a kind without the fields it must have
// refuses the message) and those written to it (OutMsg, compact JSON in a fixed key order, absent values left
// out). The host and guest sessions dispatch on the kind's type; the "type" texts live only in the reader and the
// writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "rtc/stack/candidate_init.h"
#include "web/secure_web_socket.h"

namespace tessel::rtc {

// Read from the service. A guest's answer and candidates reach the host with the join id the service adds.

// "join" (to the host): a guest asks to join.
struct JoinIn {
    std::string join_id;
    bool operator==(const JoinIn&) const = default;
};
// "offer" (to the guest): the host's offer under the peer id it made for this guest; the join id is not used.
struct OfferIn {
    std::optional<std::string> join_id;
    std::string peer_id;
    std::string sdp;
    bool operator==(const OfferIn&) const = default;
};
// "answer" (to the host): a guest's answer under its own peer id, for the peer of its join.
struct AnswerIn {
    std::string join_id;
    std::string peer_id;
    std::string sdp;
    bool operator==(const AnswerIn&) const = default;
};
// "candidate" (either way): a remote candidate; the host acts only on one that carries its join id.
struct CandidateIn {
    std::optional<std::string> join_id;
    CandidateInit candidate;
    bool operator==(const CandidateIn&) const = default;
};
// "error" (to the guest): the service refused the guest; no reason counts as a refusal too.
struct ErrorIn {
    std::optional<std::string> reason;
    bool operator==(const ErrorIn&) const = default;
};
// Any other type: read by the same rules, acted on by nobody.
struct OtherIn {
    std::string type;
    bool operator==(const OtherIn&) const = default;
};
using InMsg = std::variant<JoinIn, OfferIn, AnswerIn, CandidateIn, ErrorIn, OtherIn>;

// Written to the service.

// "offer", the host's for one join.
struct OfferOut {
    std::string join_id;
    std::string peer_id;
    std::string sdp;
};
// "answer", the guest's (the service adds its join id on the way).
struct AnswerOut {
    std::string peer_id;
    std::string sdp;
};
// "candidate": the host's carry the join id they are for, the guest's none.
struct CandidateOut {
    std::optional<std::string> join_id;
    CandidateInit candidate;
    bool operator==(const CandidateOut&) const = default;
};
// "error" without a reason, the host's refusal of a join it cannot serve (its guest reads "rejected by room").
struct RefusalOut {
    std::string join_id;
};
using OutMsg = std::variant<OfferOut, AnswerOut, CandidateOut, RefusalOut>;

// One JSON text as an InMsg, or none.
std::optional<InMsg> read_in_msg(std::string_view text);
// A text message, or a binary one whose payload is valid UTF-8, as an InMsg; none for anything else.
std::optional<InMsg> parse_in_msg(const web::WebSocketMessage& message);

// {"type":..,"joinId":..,"peerId":..,"sdp":..,"candidate":..,"sdpMid":..,"sdpMLineIndex":..,"usernameFragment":..}
// with only the present values; never fails (text that is not UTF-8 is written with replacement characters).
std::string write_out_msg(const OutMsg& message);

}  // namespace tessel::rtc
