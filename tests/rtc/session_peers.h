// How many peers a node's session holds, read as the page would once the peer map is free (the tests of rooms).
#pragma once

#include <cstddef>
#include <string>

#include "rtc/session_registry.h"
#include "support/eventually.h"

namespace tessel::test {

// 0 without a session, or when the peer map stays busy.
inline std::size_t session_peer_count(rtc::WebRtcSessions& sessions, const std::string& node) {
    auto session = sessions.find(node);
    if (!session || !eventually([&] { return session->peers_lock.try_lock(); })) return 0;
    const auto n = session->peers.size();
    session->peers_lock.unlock();
    return n;
}

}  // namespace tessel::test
