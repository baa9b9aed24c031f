// The steps every peer of a node's session is made by: the offering side's peer with both data channels, the
// answering side's peer that takes the channels the other side announces, the answer applied on the offering side
// and trickled remote candidates. Used by the manual offer and answer commands and by the signalled rooms.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/audio_error.h"
#include "core/expected.h"
#include "rtc/media/peer_frame_queue.h"
#include "rtc/session/webrtc_runtime.h"
#include "rtc/stack/candidate_init.h"
#include "rtc/stack/ice_server_config.h"
#include "rtc/stack/peer_connection.h"

namespace tessel::rtc {

// What one more peer connection needs of the free descriptors: what it holds (about 23 on webrtcbin: sockets,
// wake-up pipes, its threads' event descriptors) with room to spare, and a reserve the rest of the process keeps
// (recordings, device streams, sockets, the crash path). Below it a peer is refused instead of letting the stack die
// on a descriptor it cannot make.
inline constexpr std::uint64_t PEER_CONNECTION_DESCRIPTORS = 32;
inline constexpr std::uint64_t DESCRIPTOR_RESERVE = 128;

// Both channels' options: ordered, no retransmission, announced in-band.
DataChannelInit peer_channel_init();

struct HostPeer {
    std::string connection_id;
    std::shared_ptr<PeerConnection> connection;
};

// The handshake of one node's session: the peers it makes and the other side's descriptions and candidates it
// applies to them. A light object over the runtime (its stack, run time, clock and event handle), which outlives
// it, and the session; whoever drives a handshake (a handshake command, a room's loop) makes one for as long as it
// does. It keeps no state of its own: the peers it makes are in the session's peer map, their handlers hold the
// session and their cells, never the handshake.
//
// Threads: every method is a task of the run time's workers; none blocks a thread. Each may wait for the peer map
// (never holding another of the session's locks) and for the stack's answers.
class SessionHandshake {
public:
    SessionHandshake(const WebRtcRuntime& runtime, std::shared_ptr<WebRtcSession> session)
        : runtime_(runtime), session_(std::move(session)) {}

    // A new offering-side peer under a new connection id, with "audio" and "ctrl" created and wired and its state
    // watched; the caller makes the offer. On failure nothing stays registered. Waits for the stack and the peer map.
    boost::asio::awaitable<Expected<HostPeer, AudioError>> offering_peer(
        const std::vector<IceServerConfig>& ice_servers) const;

    // A new answering-side peer under the offering side's connection id, on the default ICE list, with the offer set
    // as its remote description; the caller makes the answer. The channels arrive from the other side. An offer that
    // cannot be applied takes the peer out again and closes its connection. `before_offer` sees the new connection
    // before the offer is applied: the stack may start gathering then, and a candidate it reports before a handler
    // is set is lost. Waits for the stack and the peer map.
    boost::asio::awaitable<Expected<std::shared_ptr<PeerConnection>, AudioError>> answering_peer(
        const std::string& connection_id, const std::string& offer_sdp,
        const std::function<void(PeerConnection&)>& before_offer = {}) const;

    // Applies the answering side's answer to the pending peer under `connection_id`: under the peer map's lock the
    // peer is claimed for this answer and takes the guest's own id (which must be a well-formed id no other peer of
    // the session uses); then the answer is set with the map let go. A peer that already has the other side's
    // description, or whose answer is being applied, is refused untouched; one whose answer fails keeps the id and
    // takes a later answer.
    boost::asio::awaitable<Expected<void, AudioError>> apply_answer(const std::string& connection_id,
                                                                    const std::string& guest_peer_id,
                                                                    const std::string& answer_sdp) const;

    // Adds a trickled candidate to the peer under `peer_key` (without a media line named, the first one). Waits for
    // the peer map (only to find the peer), then for the stack.
    boost::asio::awaitable<Expected<void, AudioError>> add_candidate(const std::string& peer_key,
                                                                     CandidateInit candidate) const;

private:
    boost::asio::awaitable<Expected<std::shared_ptr<PeerConnection>, AudioError>> make_connection(
        const std::vector<IceServerConfig>& ice_servers) const;
    // The answering side's intake of one announced channel, on the connection's handler: "audio" and "ctrl" are
    // wired into the peer's entry (while it is still this peer's), any other label is closed. Runs after the
    // handshake may have gone, so it holds only what the peer's handlers hold.
    static boost::asio::awaitable<void> take_announced_channel(const PeerContext& peer,
                                                               const boost::asio::any_io_executor& executor,
                                                               std::shared_ptr<DataChannel> channel);

    const WebRtcRuntime& runtime_;
    std::shared_ptr<WebRtcSession> session_;
};

}  // namespace tessel::rtc
