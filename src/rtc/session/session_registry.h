// The WebRTC sessions of the application, one per WebRTC node id, created on first use and kept for the process's
// life. The pipeline build reaches it through the stream seam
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
#include "rtc/session/peer_map.h"
#include "rtc/session/webrtc_session.h"
#include "streams/webrtc_session_services.h"

namespace tessel::rtc {

class WebRtcSessions final : public WebRtcSessionServices {
public:
    // Any thread: the node's session, or none; never creates.
    std::shared_ptr<WebRtcSession> find(const std::string& node_id) const;
    // Any thread: the node's session, created with these Opus settings when it has none (an existing session keeps
    // the settings it was made with).
    std::shared_ptr<WebRtcSession> get_or_create_session(const std::string& node_id, std::uint32_t opus_bitrate,
                                                         OpusApplication opus_application);
    // Any thread: every session (the leave of them all at exit).
    std::vector<std::shared_ptr<WebRtcSession>> all() const;

    // Audio thread, while it plans: the session's incoming streams (the node's receive role).
    std::shared_ptr<IncomingStreamEntry> receive_role_streams(const InputSource::WebRtc& receive_role) override;
    // Audio thread, while it plans: profile, codec, then the rings of the node's send role.
    void attach_send_role(const OutputSink::WebRtc& send_role, std::vector<SampleRingConsumer> rings,
                          std::uint32_t sample_rate) override;

private:
    mutable std::mutex lock_;
    std::unordered_map<std::string, std::shared_ptr<WebRtcSession>> sessions_;
};

}  // namespace tessel::rtc
