// The manual handshake: an offer code made on one machine, answered on another with an answer code, which the
// first applies. No signalling service and no trickled candidates: each code carries every gathered candidate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/audio_error.h"
#include "core/expected.h"
#include "rtc/session/webrtc_runtime.h"

namespace tessel::rtc {

// How long a code waits for its side's candidates once the local description is set.
inline constexpr std::chrono::seconds ICE_GATHERING_TIMEOUT{10};

// A pending offer holds a peer connection (descriptors, threads) until an answer completes it: a node keeps at most
// this many, and each is taken out again when no answer has come in this time (the codes travel by hand, so it is
// generous).
inline constexpr std::size_t MAX_PENDING_OFFERS = 16;
inline constexpr std::chrono::minutes PENDING_OFFER_LIFETIME{10};

struct OfferCode {
    std::string connection_id;
    std::string code;
};
struct AnswerCode {
    std::string guest_peer_id;
    std::string code;
};

// A pending offering-side peer in the node's session (made with these Opus settings when there is none) and its
// offer code. A failure after the peer was entered takes it out again and closes its connection. Refused while the
// node has MAX_PENDING_OFFERS pending; the peer is taken out and closed PENDING_OFFER_LIFETIME later unless an
// answer completed it.
boost::asio::awaitable<Expected<OfferCode, AudioError>> create_offer_code(WebRtcRuntime& runtime,
                                                                          const std::string& node_id,
                                                                          std::uint32_t opus_bitrate,
                                                                          OpusApplication opus_application);

// Answers a pasted offer code with a new answering-side peer under its connection id; this side's new id and the
// answer code. A failure after the peer was entered takes it out again.
boost::asio::awaitable<Expected<AnswerCode, AudioError>> accept_offer_code(WebRtcRuntime& runtime,
                                                                           const std::string& node_id,
                                                                           const std::string& offer_code,
                                                                           std::uint32_t opus_bitrate,
                                                                           OpusApplication opus_application);

// Applies a pasted answer code to the pending offer it names.
boost::asio::awaitable<Expected<void, AudioError>> complete_answer_code(WebRtcRuntime& runtime,
                                                                        const std::string& node_id,
                                                                        const std::string& answer_code);

}  // namespace tessel::rtc
