// What planning needs of the remote-stream subsystem: speech streams, LAN receivers and senders. The network
// library implements it (net::RemoteStreams); the audio thread calls every method while it plans an output.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/audio_error.h"
#include "core/expected.h"
#include "core/sample_ring.h"
#include "graph/runtime_graph.h"
#include "streams/incoming_stream_entry.h"

namespace tessel {

// A shared speech stream and its registry entry; planning holds it only while it sets a node up.
struct SpeechStreamRef {
    std::shared_ptr<void> stream;  // the stream itself, kept alive while planning uses it
    std::shared_ptr<IncomingStreamEntry> entry;
};

class RemoteStreamServices {
public:
    virtual ~RemoteStreamServices() = default;
    // Audio thread. Fails with the remote-streams error, e.g. "TTS runtime is not initialized.".
    virtual Expected<SpeechStreamRef, AudioError> acquire_tts_stream(const std::string& event_id,
                                                                     const std::string& language) = 0;
    // Audio thread: starts the task that keeps one speech stream connected, unless one runs already. Called after
    // the node's consumer is attached, so a supervisor that is just stopping sees it.
    virtual void ensure_tts_supervisor(const SpeechStreamRef& stream) = 0;
    // Audio thread: the shared receiver of a node and port (started when missing), hearing the node's `channels`
    // stream indexes; its registry entry.
    virtual std::shared_ptr<IncomingStreamEntry> start_net_receiver(const std::string& node_id, std::uint16_t port,
                                                                     std::uint32_t channels) = 0;
    // Audio thread: the node's sender (started when missing) now reads these rings, one per channel.
    virtual void start_net_sender(const OutputSink::NetSender& sender, std::vector<SampleRingConsumer> rings) = 0;
    // Audio thread, after each pipeline build: the senders of network-sender nodes that are no longer in the graph
    // are stopped.
    virtual void retain_net_senders(const std::set<std::string>& node_ids) = 0;
    // Audio thread, after each pipeline build (the graph's network-receiver nodes) and when the pipeline ends
    // (none): the receivers the pipeline reads, kept through a release of their node until it reads them no more.
    virtual void retain_net_receivers(const std::set<std::string>& node_ids) = 0;
};

}  // namespace tessel
