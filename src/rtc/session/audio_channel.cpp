// The "audio" channel's handlers and its sender.
#include "rtc/session/audio_channel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "rtc/media/peer_sender.h"

namespace tessel::rtc {

namespace asio = boost::asio;
using asio::awaitable;

awaitable<void> PeerAudioChannel::on_open() const {
    peer_.session()->send_pump.start(peer_.clock(), executor_);
    peer_.emit("audio://webrtc_connected", peer_.cells()->current_id());
    // "ctrl" may have opened first and brought the identity while the page did not list the peer yet, so it took
    // nothing from it: it is told again now that it does.
    if (peer_.cells()->announced.load()) peer_.emit_meta();
    co_return;
}

PeerFrameSender PeerAudioChannel::install(const std::shared_ptr<DataChannel>& audio, const PeerContext& peer,
                                          const asio::any_io_executor& executor) {
    const auto self = std::make_shared<const PeerAudioChannel>(peer, executor);
    audio->on_open([self]() -> awaitable<void> { co_await self->on_open(); });
    audio->on_message([self](DataChannelMessage message) -> awaitable<void> {
        co_await self->receiver_.receive(message.data);
    });
    // A frame is filed away where the stack hands it over: eight peers' 100 frames a second each would otherwise
    // wake a worker once per frame.
    audio->on_binary_message_now([self](std::span<const std::uint8_t> frame) { self->receiver_.receive_now(frame); });
    auto [sender, queue] = make_peer_frame_queue(executor);
    // The drop counter lives in the peer's cells, which the sender keeps alive while it runs.
    std::shared_ptr<PeerDropCounter> drops(peer.cells(), &peer.cells()->dropped);
    // The sender runs beside the session's pump, which wakes it.
    auto strand = peer.session()->send_pump.sending_strand(executor);
    const SendPump::Strand on = *strand;
    auto sending = run_peer_sender(peer.cells()->current_id(), audio, queue, drops, peer.clock());
    auto holding = [](std::shared_ptr<SendPump::Strand>, awaitable<void> task) -> awaitable<void> {
        co_await std::move(task);
    };
    asio::co_spawn(on, holding(std::move(strand), std::move(sending)), asio::detached);
    return sender;
}

}  // namespace tessel::rtc
