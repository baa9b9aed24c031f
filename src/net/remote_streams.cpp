// The remote-stream services: each entry handed to planning is the owner's incoming-stream registry itself.
#include "net/remote_streams.h"

#include <boost/asio/any_io_executor.hpp>

#include "net/tts/tts_supervisor.h"

namespace tessel::net {

// Serves planning by passing each request to one of three parts built on the same executor: the
// LAN receivers, the LAN senders and the speech runtime. Acquiring a speech stream only finds or
// creates it; the ref returned can then be handed back to ensure_tts_supervisor to get it running.
// Network streams are started and pruned by node id.
RemoteStreams::RemoteStreams(const boost::asio::any_io_executor& executor, TtsRuntimeOptions tts)
    : receivers_(executor), senders_(executor), tts_(executor, std::move(tts)) {}

RemoteStreams::~RemoteStreams() = default;

Expected<SpeechStreamRef, AudioError> RemoteStreams::acquire_tts_stream(const std::string& event_id,
                                                                        const std::string& language) {
    auto stream = tts_.acquire_tts_stream(event_id, language);
    if (!stream) return Unexpected(std::move(stream).error());
    // Taken before the stream pointer is moved into the result, which leaves that pointer empty.
    std::shared_ptr<IncomingStreamEntry> entry = (*stream)->registry;
    return SpeechStreamRef{std::move(*stream), std::move(entry)};
}

void RemoteStreams::ensure_tts_supervisor(const SpeechStreamRef& stream) {
    // The cast is unchecked, so a non-empty ref must hold a TtsStream, as those from
    // acquire_tts_stream do. The net:: prefix reaches the free function; the plain name would find
    // this member.
    if (stream.stream) net::ensure_tts_supervisor(std::static_pointer_cast<TtsStream>(stream.stream));
}

std::shared_ptr<IncomingStreamEntry> RemoteStreams::start_net_receiver(const std::string& node_id,
                                                                       std::uint16_t port, std::uint32_t channels) {
    return receivers_.start(node_id, port, channels)->registry();
}

void RemoteStreams::start_net_sender(const OutputSink::NetSender& s, std::vector<SampleRingConsumer> rings) {
    auto sender =
        senders_.get_or_start(s.node_id, NetSenderConfig{s.target, s.codec, s.opus_bitrate, s.opus_application});
    set_net_sender_rings(*sender, std::move(rings));
}

void RemoteStreams::retain_net_senders(const std::set<std::string>& node_ids) { senders_.retain(node_ids); }

void RemoteStreams::retain_net_receivers(const std::set<std::string>& node_ids) { receivers_.retain(node_ids); }

}  // namespace tessel::net
