// The session's records as the commands answer them: the state the page polls and the peers' pings and
// statistics.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "rtc/session/webrtc_session.h"

namespace tessel::rtc {

// {"phase","roomCode","peers":[{"peerId","muted","name","channels":[0..n-1]}],"reconnecting"}; the default state is
// the reply for a node without a session.
nlohmann::ordered_json to_json(const SessionState& state);
// {peer id: ping ms}, and {peer id: {"pingMs","packets","lost","clamped"}}; {} for none (the peer map was busy).
nlohmann::ordered_json peer_pings_json(const std::optional<std::vector<PeerFigures>>& figures);
nlohmann::ordered_json peer_stats_json(const std::optional<std::vector<PeerFigures>>& figures);

}  // namespace tessel::rtc
