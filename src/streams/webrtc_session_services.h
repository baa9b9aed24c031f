// What planning needs of the WebRTC sessions: a node's session with its incoming streams (the receive role), and
// the send rings of its send role. The WebRTC library implements it; the audio thread calls it while it plans.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/sample_ring.h"
#include "graph/runtime_graph.h"
#include "streams/incoming_stream_entry.h"

namespace tessel {

class WebRtcSessionServices {
public:
    virtual ~WebRtcSessionServices() = default;
    // Audio thread: get_or_create_session; the session's registry entry (the receive side of the node).
    virtual std::shared_ptr<IncomingStreamEntry> get_or_create_session(const std::string& node_id,
                                                                        std::uint32_t opus_bitrate,
                                                                        OpusApplication application) = 0;
    // Audio thread: the node's session (made as get_or_create_session does), its profile, its codec, then its send
    // rings, in that order.
    virtual void attach_send_role(const OutputSink::WebRtc& send_role, std::vector<SampleRingConsumer> rings,
                                  std::uint32_t sample_rate) = 0;
};

}  // namespace tessel
