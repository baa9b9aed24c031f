// The remote-stream bridge: receivers, senders and speech streams from the network library, and StreamSource
// wrapped as the engine's StreamConsumer.
#include "app/remote_stream_bridge.h"

#include <boost/asio/any_io_executor.hpp>

#include "app/incoming_stream_entry.h"
#include "net/stream_source.h"
#include "net/tts/tts_supervisor.h"

namespace tessel {

namespace {

// The engine's view of one stream source; every call but the release runs on the plan's sink thread.
class NetStreamConsumer final : public StreamConsumer {
public:
    explicit NetStreamConsumer(net::StreamSource source) : source_(std::move(source)) {}
    // real-time: the source's pull (try-locks only, no allocation once running).
    void pull_stream_block(std::span<float> out) override { net::pull_stream_block(source_, out); }
    // real-time
    void read_stream_block(std::string_view key, std::span<float> out) override {
        net::read_stream_block(source_, key, out);
    }
    // real-time
    void mix_stream_blocks(std::string_view prefix, std::span<float> out) override {
        net::mix_stream_blocks(source_, prefix, out);
    }
    // real-time: one atomic decrement of a speech stream's demand; the source itself is freed with the plan.
    void release_reader_registration() override { source_.release_demand(); }

private:
    net::StreamSource source_;
};

}  // namespace

RemoteStreamBridge::RemoteStreamBridge(const boost::asio::any_io_executor& executor, net::TtsRuntimeOptions tts)
    : receivers_(executor), senders_(executor), tts_(executor, std::move(tts)) {}

RemoteStreamBridge::~RemoteStreamBridge() = default;

Expected<SpeechStreamRef, AudioError> RemoteStreamBridge::acquire_tts_stream(const std::string& event_id,
                                                                             const std::string& language) {
    auto stream = tts_.acquire_tts_stream(event_id, language);
    if (!stream) return Unexpected(std::move(stream).error());
    auto entry = std::make_shared<IncomingStreamEntry>((*stream)->registry);
    return SpeechStreamRef{std::move(*stream), std::move(entry)};
}

void RemoteStreamBridge::ensure_tts_supervisor(const SpeechStreamRef& stream) {
    if (stream.stream) net::ensure_tts_supervisor(std::static_pointer_cast<net::TtsStream>(stream.stream));
}

std::shared_ptr<IncomingStreamEntry> RemoteStreamBridge::start_net_receiver(const std::string& node_id,
                                                                             std::uint16_t port) {
    return std::make_shared<IncomingStreamEntry>(receivers_.start(node_id, port)->registry());
}

StreamConsumerPtr RemoteStreamBridge::attach_stream_source(const std::shared_ptr<IncomingStreamEntry>& entry,
                                                           std::uint32_t sample_rate, bool live, bool) {
    if (!entry || !entry->registry) return nullptr;
    return std::make_unique<NetStreamConsumer>(net::attach_stream_source(*entry->registry, sample_rate, live));
}

void RemoteStreamBridge::start_net_sender(const OutputSink::NetSender& s, std::vector<SampleRingConsumer> rings) {
    auto sender = senders_.get_or_start(s.node_id, net::NetSenderConfig{s.target, s.codec, s.opus_bitrate, s.opus_application});
    net::set_net_sender_rings(*sender, std::move(rings));
}

}  // namespace tessel
