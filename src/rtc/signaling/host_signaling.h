// The host side of a room: the room task that keeps the host connected to the signalling service (rounds with a
// 20 s connect limit, back-off 1, 2, 4, 8, 16 and then 30 s, 1 s after a session ended), and the host session on
// one socket (each join answered with a new peer and a trickled offer, answers and candidates applied, a ping and
// for dashboard input a TURN refresh every 30 s). Remote input is untrusted: the peers of a room, its pending joins
// and its queued candidates are bounded; an offer nobody answers within 30 s, an answered peer that does not connect
// within 30 s more, and the unanswered offers of a session that ended take their peers away again; a join the room
// cannot serve is refused to its guest.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/audio_error.h"
#include "core/expected.h"
#include "rtc/session/webrtc_runtime.h"
#include "rtc/signaling/admission_ticket.h"
#include "rtc/signaling/local_candidates.h"
#include "rtc/signaling/signaling_socket.h"

namespace tessel::rtc {

inline constexpr std::chrono::seconds HOST_CONNECT_TIMEOUT{20};
inline constexpr std::chrono::seconds HOST_RECONNECT_PAUSE{1};
inline constexpr std::chrono::seconds HOST_PING_INTERVAL{30};
// A room's peers (joins beyond are refused), the joins a session remembers, how long an offer waits for its answer
// and how long an answered peer has to connect before its peer is taken away.
inline constexpr std::size_t ROOM_PEERS_MAX = 32;
inline constexpr std::size_t PENDING_JOINS_MAX = 64;
inline constexpr std::chrono::seconds PENDING_ANSWER_LIMIT{30};
inline constexpr std::chrono::seconds ANSWERED_CONNECT_LIMIT{30};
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
    OpusApplication opus_application = OpusApplication::Audio;
};

// The peers a room has offered that are not connected yet, each with its deadline: PENDING_ANSWER_LIMIT after its
// offer for the answer, then ANSWERED_CONNECT_LIMIT after the answer to connect; a peer past it is taken out of
// the session and closed, so it no longer holds one of the room's places. Kept by the room task across its
// signalling sessions; used on the room task's strand only.
class OfferedPeers {
public:
    using time_point = async::Clock::time_point;

    void offered(std::string peer_id, std::shared_ptr<PeerConnection> connection, time_point now);
    void answered(const std::string& peer_id, time_point now);
    // The earliest deadline of a peer that is not connected, if any.
    std::optional<time_point> next_deadline() const;

    // Forgets the connected and the departed peers, and takes away those past their deadline.
    boost::asio::awaitable<void> expire(WebRtcSessions& sessions, const std::string& node_id, time_point now);
    // Takes away the peers still waiting for an answer that can no longer come: `peer_id`, whose join was forgotten
    // or replaced, or all of them when the session that could have brought their answers has ended.
    boost::asio::awaitable<void> discard_unanswered(WebRtcSessions& sessions, const std::string& node_id,
                                                    std::optional<std::string> peer_id = std::nullopt);

private:
    struct Offered {
        std::string peer_id;
        std::shared_ptr<PeerConnection> connection;
        time_point deadline;
        bool answered = false;
    };
    boost::asio::awaitable<void> take_away(WebRtcSessions& sessions, const std::string& node_id, Offered peer);
    std::vector<Offered> peers_;
};

// The room task body: runs until it is aborted. While its signalling connection is lost it marks the session as
// reconnecting (the page reads it from the session state); the page hears of no failure, as the task never gives
// up.
boost::asio::awaitable<void> run_host_signaling(WebRtcRuntime& runtime, HostRoom room);

// One session on an open socket: success when the socket ended, a send failed or the room task was aborted, the
// refresh's error when the dashboard credentials expired without a refresh. `offered` is the room's; the caller
// discards its unanswered peers once the session has ended. The socket's reader keeps the socket until it sees the
// session's end.
boost::asio::awaitable<Expected<void, AudioError>> run_host_session(WebRtcRuntime& runtime,
                                                                    std::shared_ptr<SignalingSocket> socket,
                                                                    const HostRoom& room, IceSource& ice,
                                                                    OfferedPeers& offered);

}  // namespace tessel::rtc
