// What the handlers of one peer hold: its node and session, its cells, the front-end's event handle and the clock
// timers run on. Handlers keep these, never the peer itself, so a peer that leaves the map is released.
#pragma once

#include <memory>
#include <string>

#include "async/clock.h"
#include "core/app_handle.h"
#include "rtc/session/webrtc_session.h"

namespace tessel::rtc {

struct PeerContext {
    std::string node_id;
    std::shared_ptr<WebRtcSession> session;
    std::string key;  // the peer's key in the session's map
    std::shared_ptr<PeerCells> cells;
    AppHandle app;
    std::shared_ptr<async::Clock> clock;
};

}  // namespace tessel::rtc
