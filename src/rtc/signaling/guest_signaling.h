// The guest side of a room: one attempt (open the guest's socket, wait for the host's offer, answer it, trickle
// candidates both ways, watch the connection every 250 ms for at most 20 s after the answer) and the join task of
// up to three attempts, which tells the page of its failure ("audio://webrtc_error"). Started by webrtc_join_room.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/audio_error.h"
#include "core/expected.h"
#include "rtc/session/webrtc_runtime.h"

namespace tessel::rtc {

inline constexpr std::chrono::seconds GUEST_CONNECT_DEADLINE{20};
inline constexpr std::chrono::milliseconds GUEST_STATE_POLL_INTERVAL{250};
inline constexpr int GUEST_JOIN_ATTEMPTS = 3;

struct GuestJoin {
    std::string node_id;
    std::string room_code;
    std::string password_hash;
    std::uint32_t opus_bitrate = 0;
    OpusApplication opus_application = OpusApplication::Audio;
};

// True: connected; false: not connected (worth another attempt); an error ends the join.
boost::asio::awaitable<Expected<bool, AudioError>> run_guest_session(WebRtcRuntime& runtime,
                                                                     const GuestJoin& join);

// The join task body.
boost::asio::awaitable<void> run_guest_join(WebRtcRuntime& runtime, GuestJoin join);

// The guest's failure texts for the service's refusal reasons: "room not found", "wrong password", "rejected by room".
std::string refusal_text(const std::optional<std::string>& reason);

}  // namespace tessel::rtc
