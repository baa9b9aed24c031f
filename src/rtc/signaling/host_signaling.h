// The host side of a room: the room task that keeps the host connected to the signalling service (rounds with a
// 20 s connect limit, back-off 1, 2, 4, 8, 16 and then 30 s, 1 s after a session ended), and the host session on
// one socket (each join answered with a new peer and a trickled offer, answers and candidates applied, a ping and
// for dashboard input a TURN refresh every 30 s). Remote input is untrusted: the peers of a room, its pending joins
// and its queued candidates are bounded, and an offer nobody answers within 30 s takes its peer away again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/audio_error.h"
#include "core/expected.h"
#include "rtc/signaling/admission_ticket.h"
#include "rtc/signaling/local_candidates.h"
#include "rtc/signaling/signaling_socket.h"
#include "rtc/webrtc_runtime.h"

namespace tessel::rtc {

inline constexpr std::chrono::seconds HOST_CONNECT_TIMEOUT{20};
inline constexpr std::chrono::seconds HOST_RECONNECT_PAUSE{1};
inline constexpr std::chrono::seconds HOST_PING_INTERVAL{30};
// After this many failed rounds in a row the page is told once ("audio://webrtc_error") that hosting is failing.
inline constexpr std::uint32_t HOST_FAILURES_REPORTED = 5;
// A room's peers (joins beyond are dropped), the joins a session remembers, and how long an offer waits for its
// answer before its peer is taken away.
inline constexpr std::size_t ROOM_PEERS_MAX = 32;
inline constexpr std::size_t PENDING_JOINS_MAX = 64;
inline constexpr std::chrono::seconds PENDING_ANSWER_LIMIT{30};
// Local candidates of all joins waiting to be sent.
inline constexpr std::size_t OUTGOING_CANDIDATES_MAX = 512;

// The back-off delay after `failures` failures in a row: min(2^min(n, 5), 30) seconds.
std::chrono::seconds host_backoff_delay(std::uint32_t failures);

struct HostRoom {
    std::string node_id;
    std::string room_code;
    std::string password_hash;
    IceSource ice;
    std::uint32_t opus_bitrate = 0;
    std::uint8_t opus_application = 0;
};

// The room task body: runs until it is aborted.
boost::asio::awaitable<void> run_host_signaling(WebRtcRuntime& runtime, HostRoom room);

// One session on an open socket: success when the socket ended or a send failed, the refresh's error when the
// dashboard credentials expired without a refresh.
boost::asio::awaitable<Expected<void, AudioError>> run_host_session(WebRtcRuntime& runtime,
                                                                    SignalingSocket& socket, const HostRoom& room,
                                                                    IceSource& ice);

}  // namespace tessel::rtc
