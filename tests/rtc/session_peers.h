// A node's session's peers, read as the page would once the peer map is free (the pump and the handlers hold it for
// moments): the tests of sessions, handshakes and rooms.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "rtc/session/session_registry.h"
#include "support/eventually.h"

namespace tessel::test {

// The peer map held, or none when it stays busy.
inline std::optional<rtc::PeerMap::Held> hold_peers(rtc::WebRtcSession& session) {
    std::optional<rtc::PeerMap::Held> held;
    eventually([&] {
        held = session.peers.try_hold();
        return held.has_value();
    });
    return held;
}

// A copy of the peer map's entries, or none when it stays busy.
inline std::optional<rtc::PeerMap::Entries> peer_entries(rtc::WebRtcSession& session) {
    auto held = hold_peers(session);
    if (!held) return std::nullopt;
    return held->entries();
}

// 0 without a session, or when the peer map stays busy.
inline std::size_t session_peer_count(rtc::WebRtcSessions& sessions, const std::string& node) {
    auto session = sessions.find(node);
    if (!session) return 0;
    auto held = hold_peers(*session);
    return held ? held->size() : 0;
}

}  // namespace tessel::test
