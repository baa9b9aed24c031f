// What planning needs of the WebRTC sessions: the incoming streams of a node's session (its receive role), and the
// send rings of its send role. The WebRTC library implements it; the audio thread calls it while it plans.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/sample_ring.h"
#include "graph/runtime_graph.h"
#include "streams/incoming_stream_entry.h"

namespace tessel {

class WebRtcSessionServices {
public:
    virtual ~WebRtcSessionServices() = default;
    // Audio thread: the registry entry of the node's session (made with the role's Opus settings when missing).
    virtual std::shared_ptr<IncomingStreamEntry> receive_role_streams(const InputSource::WebRtc& receive_role) = 0;
    // Audio thread: the node's session (made with the role's Opus settings when missing), its profile, its codec,
    // then its send rings, in that order.
    virtual void attach_send_role(const OutputSink::WebRtc& send_role, std::vector<SampleRingConsumer> rings,
                                  std::uint32_t sample_rate) = 0;
};

}  // namespace tessel
