// What planning needs of the remote-streams and WebRTC-session subsystems: speech streams, network receivers
// and senders, WebRTC sessions, and attaching a plan's consumer to an incoming-stream registry entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/audio_error.h"
#include "core/expected.h"
#include "core/sample_ring.h"
#include "engine/rt/stream_consumer.h"
#include "graph/runtime_graph.h"

namespace tessel {

// A producer's entry in the incoming-stream registry (owned by the remote-streams subsystem).
class IncomingStreamEntry;

// A shared speech stream and its registry entry; planning holds it only while it sets a node up.
struct SpeechStreamRef {
    std::shared_ptr<void> stream;  // the stream itself, kept alive while planning uses it
    std::shared_ptr<IncomingStreamEntry> entry;
};

class RemoteStreamServices {
public:
    virtual ~RemoteStreamServices() = default;
    // Fails with the remote-streams error, e.g. "TTS runtime is not initialized.".
    virtual Expected<SpeechStreamRef, AudioError> acquire_tts_stream(const std::string& event_id,
                                                                     const std::string& language) = 0;
    // Starts the task that keeps one speech stream connected, unless one runs already. Called after the node's
    // consumer is attached, so a supervisor that is just stopping sees it.
    virtual void ensure_tts_supervisor(const SpeechStreamRef& stream) = 0;
    // The shared receiver of a node and port (started when missing); its registry entry.
    virtual std::shared_ptr<IncomingStreamEntry> start_net_receiver(const std::string& node_id,
                                                                     std::uint16_t port) = 0;
    // A new consumer of the entry's streams at `sample_rate`; speech consumers stage mono blocks.
    virtual StreamConsumerPtr attach_stream_source(const std::shared_ptr<IncomingStreamEntry>& entry,
                                                   std::uint32_t sample_rate, bool live, bool speech) = 0;
    // get_or_start_net_sender, then set_net_sender_rings with one ring per channel.
    virtual void start_net_sender(const OutputSink::NetSender& sender, std::vector<SampleRingConsumer> rings) = 0;
};

class WebRtcSessionServices {
public:
    virtual ~WebRtcSessionServices() = default;
    // get_or_create_session: the session's registry entry (the receive side of the node).
    virtual std::shared_ptr<IncomingStreamEntry> get_or_create_session(const std::string& node_id,
                                                                        std::uint32_t opus_bitrate,
                                                                        OpusApplication application) = 0;
    // get_or_create_session, set_session_profile, set_session_channels and set_session_send_rings, in that order.
    virtual void attach_send_role(const OutputSink::WebRtc& send_role, std::vector<SampleRingConsumer> rings,
                                  std::uint32_t sample_rate) = 0;
};

}  // namespace tessel
