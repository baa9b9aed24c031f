// The engine's remote-stream seam served by the network library: network receivers and senders by node id, the
// speech streams of the TTS runtime, and the plan's reader of an incoming-stream registry. Owned by the composition root; the audio thread calls it while
// planning, the network commands read the same receivers and senders.
#pragma once

#include <memory>

#include "engine/plan/remote_stream_services.h"
#include "net/net_receiver.h"
#include "net/net_sender.h"
#include "net/tts/tts_runtime.h"

namespace tessel {

class RemoteStreamBridge final : public RemoteStreamServices {
public:
    // Network tasks run on `executor` (the application's asynchronous run time).
    explicit RemoteStreamBridge(const boost::asio::any_io_executor& executor, net::TtsRuntimeOptions tts = {});
    ~RemoteStreamBridge() override;

    Expected<SpeechStreamRef, AudioError> acquire_tts_stream(const std::string& event_id,
                                                             const std::string& language) override;
    void ensure_tts_supervisor(const SpeechStreamRef& stream) override;
    std::shared_ptr<IncomingStreamEntry> start_net_receiver(const std::string& node_id, std::uint16_t port) override;
    StreamConsumerPtr attach_stream_source(const std::shared_ptr<IncomingStreamEntry>& entry, std::uint32_t sample_rate,
                                           bool live, bool speech) override;
    void start_net_sender(const OutputSink::NetSender& sender, std::vector<SampleRingConsumer> rings) override;

    net::NetReceivers& receivers() { return receivers_; }
    net::NetSenders& senders() { return senders_; }
    net::TtsRuntime& tts() { return tts_; }

private:
    net::NetReceivers receivers_;
    net::NetSenders senders_;
    net::TtsRuntime tts_;
};

}  // namespace tessel
