// The manual offer and answer codes: a text packed with raw DEFLATE (level 9) and written as URL-safe base64
// without padding, and the texts inside them. Written by webrtc_create_offer and webrtc_accept_offer, read by
// webrtc_accept_offer and webrtc_complete_handshake. Pure functions: any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/audio_error.h"
#include "core/expected.h"

namespace tessel::rtc {

// A pasted code longer than this (before trimming) is refused before it is decoded, and inflation stops with an
// error once the text passes HANDSHAKE_TEXT_MAX_BYTES: an offer with every candidate is a few kilobytes, so the
// limits leave ample room while a small code cannot inflate into gigabytes.
inline constexpr std::size_t HANDSHAKE_CODE_MAX_CHARS = 65536;
inline constexpr std::size_t HANDSHAKE_TEXT_MAX_BYTES = 262144;

// The code of `text`; fails with "sdp compress: {}" or "sdp compress finish: {}".
Expected<std::string, AudioError> encode_handshake_code(std::string_view text);
// The text of a pasted code (white space around it ignored); fails with "handshake code too long: ...",
// "sdp decode base64: {}" or "sdp decompress: {}".
Expected<std::string, AudioError> decode_handshake_code(std::string_view code);

struct OfferText {
    std::string connection_id;
    std::string sdp;
};
struct AnswerText {
    std::string connection_id;
    std::string guest_peer_id;
    std::string sdp;
};

// "{connection id}\n{sdp}"; read back by splitting at the first line feed ("malformed offer code" without one).
std::string format_offer_text(std::string_view connection_id, std::string_view sdp);
Expected<OfferText, AudioError> parse_offer_text(std::string_view text);
// "{connection id}\n{guest peer id}\n{sdp}"; the SDP, the last piece, keeps its own line ends.
std::string format_answer_text(std::string_view connection_id, std::string_view guest_peer_id, std::string_view sdp);
Expected<AnswerText, AudioError> parse_answer_text(std::string_view text);

}  // namespace tessel::rtc
