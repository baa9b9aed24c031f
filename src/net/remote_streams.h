// The remote-stream services of the stream seam, served by this library: LAN receivers and senders by node id
// and the speech streams of the TTS runtime. Owned by the composition root; the audio thread calls it while
// planning, the network commands read the same receivers and senders.
#pragma once

#include <memory>

#include "net/net_receiver.h"
#include "net/net_sender.h"
#include "net/tts/tts_runtime.h"
#include "streams/remote_stream_services.h"

namespace tessel::net {

class RemoteStreams final : public RemoteStreamServices {
public:
    // Network tasks run on `executor` (the application's asynchronous run time).
    explicit RemoteStreams(const boost::asio::any_io_executor& executor, TtsRuntimeOptions tts = {});
    ~RemoteStreams() override;

    Expected<SpeechStreamRef, AudioError> acquire_tts_stream(const std::string& event_id,
                                                             const std::string& language) override;
    void ensure_tts_supervisor(const SpeechStreamRef& stream) override;
    std::shared_ptr<IncomingStreamEntry> start_net_receiver(const std::string& node_id, std::uint16_t port,
                                                            std::uint32_t channels) override;
    void start_net_sender(const OutputSink::NetSender& sender, std::vector<SampleRingConsumer> rings) override;
    void retain_net_senders(const std::set<std::string>& node_ids) override;
    void retain_net_receivers(const std::set<std::string>& node_ids) override;

    NetReceivers& receivers() { return receivers_; }
    NetSenders& senders() { return senders_; }
    TtsRuntime& tts() { return tts_; }

private:
    NetReceivers receivers_;
    NetSenders senders_;
    TtsRuntime tts_;
};

}  // namespace tessel::net
