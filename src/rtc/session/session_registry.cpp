// The WebRTC session registry.
#include "rtc/session/session_registry.h"

#include <utility>


namespace tessel::rtc {

namespace {

using boost::asio::awaitable;
using nlohmann::ordered_json;


}  // namespace

std::shared_ptr<WebRtcSession> WebRtcSessions::find(const std::string& node_id) const {
    // The caller gets its own share of the session, copied under the lock, so it can go on using
    // it after the lock is released.
    std::lock_guard hold(lock_);
    const auto it = sessions_.find(node_id);
    return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<WebRtcSession> WebRtcSessions::get_or_create_session(const std::string& node_id,
                                                                     std::uint32_t opus_bitrate,
                                                                     OpusApplication opus_application) {
    std::lock_guard hold(lock_);
    // Indexing the map inserts an empty slot for an unknown node, and the slot is filled before
    // the lock is released. Two callers that race on the same new id therefore end up with one
    // session, made with the settings of whichever came first.
    auto& slot = sessions_[node_id];
    if (!slot) slot = std::make_shared<WebRtcSession>(node_id, opus_bitrate, opus_application);
    return slot;
}

std::vector<std::shared_ptr<WebRtcSession>> WebRtcSessions::all() const {
    std::lock_guard hold(lock_);
    // The shares are copied out so that the caller can do slow work, such as awaiting each
    // session's leave, without holding the registry's lock.
    std::vector<std::shared_ptr<WebRtcSession>> out;
    out.reserve(sessions_.size());
    for (const auto& [id, session] : sessions_) out.push_back(session);
    return out;
}

std::shared_ptr<IncomingStreamEntry> WebRtcSessions::receive_role_streams(const InputSource::WebRtc& receive_role) {
    return get_or_create_session(receive_role.node_id, receive_role.opus_bitrate, receive_role.opus_application)
        ->streams;
}

void WebRtcSessions::attach_send_role(const OutputSink::WebRtc& send_role, std::vector<SampleRingConsumer> rings,
                                      std::uint32_t sample_rate) {
    auto session = get_or_create_session(send_role.node_id, send_role.opus_bitrate, send_role.opus_application);
    // The profile goes before the codec because a session still on DashboardInput ignores the
    // codec it is given. In the other order, a node moving from DashboardInput to Collaborator
    // would lose its new codec and go back to the one configured earlier.
    session->identity->set_profile(send_role.dashboard_input ? WebRtcProfile::DashboardInput
                                                             : WebRtcProfile::Collaborator);
    session->identity->set_codec(send_role.codec);
    session->send_rings.replace(std::move(rings), sample_rate);
}

}  // namespace tessel::rtc
