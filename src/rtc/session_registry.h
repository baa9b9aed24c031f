// The WebRTC sessions of the application, one per WebRTC node id, created on first use and kept for the process's
// life; and the operations on one session's peers (removal, mute), figures and the state reply. The pipeline build reaches it through the stream seam
// (WebRtcSessionServices), the commands and the peers' handlers directly.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/clock.h"
#include "core/audio_error.h"
#include "core/expected.h"
#include "rtc/peer_map.h"
#include "rtc/webrtc_session.h"
#include "streams/webrtc_session_services.h"

namespace tessel::rtc {

class WebRtcSessions final : public WebRtcSessionServices {
public:
    // Any thread: the node's session, or none; never creates.
    std::shared_ptr<WebRtcSession> find(const std::string& node_id) const;
    // Any thread: the node's session, created with these Opus settings when it has none (an existing session keeps
    // the settings it was made with).
    std::shared_ptr<WebRtcSession> get_or_create(const std::string& node_id, std::uint32_t opus_bitrate,
                                                 OpusApplication opus_application);
    // Any thread: every session (the leave of them all at exit).
    std::vector<std::shared_ptr<WebRtcSession>> all() const;

    // Audio thread, while it plans: the session's incoming streams (the node's receive role).
    std::shared_ptr<IncomingStreamEntry> get_or_create_session(const std::string& node_id, std::uint32_t opus_bitrate,
                                                                OpusApplication application) override;
    // Audio thread, while it plans: profile, codec, then the rings of the node's send role.
    void attach_send_role(const OutputSink::WebRtc& send_role, std::vector<SampleRingConsumer> rings,
                          std::uint32_t sample_rate) override;

private:
    mutable std::mutex lock_;
    std::unordered_map<std::string, std::shared_ptr<WebRtcSession>> sessions_;
};

// Removes the peer whose key, or else whose current id, is `peer_id`, with its incoming streams; the removed peer
// (its connection untouched) or none.
boost::asio::awaitable<std::shared_ptr<WebRtcPeer>> remove_peer(WebRtcSession& session, std::string_view peer_id);
// Removes every stream of the peer from the session's incoming streams.
void remove_peer_streams(WebRtcSession& session, WebRtcPeer& peer);
// Leaves the room: phase "idle", no room code, every peer told "B", its "ctrl" channel and connection closed (with
// 100 ms for the byes to go out when any was sent), every incoming stream ended. The session stays, and so do the pipeline's sources attached to its streams.
boost::asio::awaitable<void> stop_session(WebRtcSession& session, async::Clock& clock);

// Event-loop thread: sets the peer's mute. It never waits for the peer map: when another task holds it the answer
// is "peer list is busy, try again", and an unknown peer is "no peer {id} in session", so the page never shows a
// mute that did not happen.
Expected<void, AudioError> set_peer_muted(WebRtcSession& session, std::string_view peer_id, bool muted);
// Event-loop thread: {peer id: ping ms} and {peer id: {"pingMs","packets","lost","clamped"}}; {} while the map is
// busy.
nlohmann::ordered_json collect_peer_pings(WebRtcSession& session);
nlohmann::ordered_json collect_peer_stats(WebRtcSession& session);
// {"phase","roomCode","peers":[{"peerId","muted","name","channels":[0..n-1]}],"reconnecting"}, the last true while a
// hosted room has lost its signalling connection and makes it again; the reply for no session too.
boost::asio::awaitable<nlohmann::ordered_json> session_state(WebRtcSession* session);
nlohmann::ordered_json idle_session_state();

}  // namespace tessel::rtc
