// The handshake steps (see handshake.h). The remote side is not trusted: the id it gives itself must be of the
// program's form and unused in the session, and its channels are wired only into the entry of the very peer they
// arrived on.
#include "rtc/session/handshake.h"


#include "core/log.h"
#include "core/outside_text.h"
#include "rtc/log_targets.h"
#include "rtc/session/audio_channel.h"
#include "rtc/session/ctrl_channel.h"
#include "rtc/session/session_registry.h"
#include "rtc/stack/new_peer_connection.h"

namespace tessel::rtc {

namespace {

namespace asio = boost::asio;
using asio::awaitable;


}  // namespace

DataChannelInit peer_channel_init() { return DataChannelInit{true, 0, false}; }

awaitable<Expected<std::shared_ptr<PeerConnection>, AudioError>> SessionHandshake::make_connection(
    const std::vector<IceServerConfig>& ice_servers) const {
    if (!runtime_.factory)
        co_return Unexpected(AudioError::stream("new peer connection: no WebRTC stack in this run"));
    constexpr std::uint64_t NEEDED = PEER_CONNECTION_DESCRIPTORS + DESCRIPTOR_RESERVE;
    if (const auto free = runtime_.free_descriptors ? runtime_.free_descriptors() : std::nullopt; free && *free < NEEDED)
        co_return Unexpected(AudioError::stream("new peer connection: too few free file descriptors for another peer (" +
                                                std::to_string(*free) + " free, " + std::to_string(NEEDED) + " needed)"));
    co_return co_await new_peer_connection(*runtime_.factory, ice_servers);
}

awaitable<Expected<HostPeer, AudioError>> SessionHandshake::offering_peer(
    const std::vector<IceServerConfig>& ice_servers) const {
    auto id = new_peer_id();
    if (!id) co_return Unexpected(std::move(id).error());
    auto made = co_await make_connection(ice_servers);
    if (!made) co_return Unexpected(std::move(made).error());
    std::shared_ptr<PeerConnection> connection = std::move(*made);

    auto audio = co_await connection->create_data_channel("audio", peer_channel_init());
    if (!audio) {
        co_await connection->close();
        co_return Unexpected(AudioError::stream("create data channel: " + audio.error()));
    }
    auto ctrl = co_await connection->create_data_channel("ctrl", peer_channel_init());
    if (!ctrl) {
        co_await connection->close();
        co_return Unexpected(AudioError::stream("create ctrl channel: " + ctrl.error()));
    }

    auto peer = std::make_shared<WebRtcPeer>(*id, connection);
    const PeerContext context = runtime_.context(session_, peer);
    peer->set_channels(*audio, *ctrl, PeerAudioChannel::install(*audio, context, runtime_.executor));
    // Entered before the "ctrl" channel's departure handlers exist: a refused entry (an id already used) closes
    // its connection without touching the peer that holds the id.
    if (auto entered = co_await session_->peers.insert(peer); !entered) {
        co_await connection->close();
        co_return Unexpected(std::move(entered).error());
    }
    PeerCtrlChannel::install(*ctrl, context);
    context.watch_connection(connection);
    // The offering side makes both channels; any the other side opens is closed (each costs the stack threads).
    connection->on_data_channel([](std::shared_ptr<DataChannel> channel) -> awaitable<void> {
        channel->close();
        co_return;
    });
    co_return HostPeer{std::move(*id), std::move(connection)};
}

awaitable<Expected<std::shared_ptr<PeerConnection>, AudioError>> SessionHandshake::answering_peer(
    const std::string& connection_id, const std::string& offer_sdp,
    const std::function<void(PeerConnection&)>& before_offer) const {
    // Read before anything is made for it: a description the stack would turn into many transports costs nothing.
    auto offer = parse_session_description(SdpType::Offer, offer_sdp);
    if (!offer) co_return Unexpected(AudioError::stream("parse offer SDP: " + offer.error()));
    // The answering side always uses the default list, whatever the room's relays are.
    auto made = co_await make_connection(default_ice_servers());
    if (!made) co_return Unexpected(std::move(made).error());
    std::shared_ptr<PeerConnection> connection = std::move(*made);

    auto peer = std::make_shared<WebRtcPeer>(connection_id, connection);
    const PeerContext context = runtime_.context(session_, peer);
    // In place before the offer is applied, so no announced channel is missed.
    connection->on_data_channel([context, executor = runtime_.executor](std::shared_ptr<DataChannel> channel)
                                    -> awaitable<void> { co_await take_announced_channel(context, executor, std::move(channel));
    });
    if (auto entered = co_await session_->peers.insert(peer); !entered) {
        co_await connection->close();
        co_return Unexpected(std::move(entered).error());
    }
    context.watch_connection(connection);
    if (before_offer) before_offer(*connection);

    auto applied = co_await [&]() -> awaitable<Expected<void, AudioError>> {
        auto set = co_await connection->set_remote_description(std::move(*offer));
        if (!set) co_return Unexpected(AudioError::stream("set remote description: " + set.error()));
        co_return Expected<void, AudioError>{};
    }();
    // A peer that cannot answer is not left listed with an open connection.
    if (!applied) {
        co_await session_->discard_peer(connection_id, connection);
        co_return Unexpected(std::move(applied).error());
    }
    peer->mark_remote_described();
    co_return connection;
}

awaitable<void> SessionHandshake::take_announced_channel(const PeerContext& peer,
                                                         const asio::any_io_executor& executor,
                                                         std::shared_ptr<DataChannel> channel) {
    const std::string label = channel->label();
    const bool audio = label == "audio";
    // A channel of another label has no use here, and each one the other side opens costs the stack threads.
    if (!audio && label != "ctrl") {
        channel->close();
        co_return;
    }
    PeerFrameSender sender;
    if (audio) sender = PeerAudioChannel::install(channel, peer, executor);
    bool wired = false;
    std::shared_ptr<DataChannel> replaced;
    {
        const auto peers = co_await peer.session()->peers.hold();
        // A peer that left meanwhile keeps nothing: an "audio" sender goes out of scope and its task ends.
        if (auto entry = peers.find_same(peer.key(), peer.cells().get())) {
            replaced = audio ? entry->set_audio_channel(channel, std::move(sender)) : entry->set_ctrl_channel(channel);
            wired = true;
        }
    }
    if (replaced && replaced != channel) replaced->close();
    if (wired && !audio) PeerCtrlChannel::install(channel, peer);
}

awaitable<Expected<void, AudioError>> SessionHandshake::apply_answer(const std::string& connection_id,
                                                                     const std::string& guest_peer_id,
                                                                     const std::string& answer_sdp) const {
    std::shared_ptr<WebRtcPeer> peer;
    {
        auto peers = co_await session_->peers.hold();
        peer = peers.find(connection_id);
        if (!peer) co_return Unexpected(AudioError::validation("no peer " + outside_text(connection_id) + " in session"));
        // A guest repeating its answer, or a pasted answer code naming a connected peer, must not rename it: the
        // page's cables and the events to come name the peer by its id. Taken under the map's lock, the claim also
        // keeps a second answer out while this one is applied without it.
        if (!peer->claim_remote_description())
            co_return Unexpected(AudioError::stream("peer " + connection_id + " already has a remote description"));
        if (auto named = peers.rename(*peer, guest_peer_id); !named) {
            peer->release_remote_description();
            co_return Unexpected(std::move(named).error());
        }
    }
    // The stack applies the answer with the map let go: the other peers' handlers, the pump and the commands go on.
    auto applied = co_await [&]() -> awaitable<Expected<void, AudioError>> {
        auto answer = parse_session_description(SdpType::Answer, answer_sdp);
        if (!answer) co_return Unexpected(AudioError::stream("parse answer SDP: " + answer.error()));
        if (!peer->connection) co_return Unexpected(AudioError::stream("set remote description: no connection"));
        auto set = co_await peer->connection->set_remote_description(std::move(*answer));
        if (!set) co_return Unexpected(AudioError::stream("set remote description: " + set.error()));
        co_return Expected<void, AudioError>{};
    }();
    if (!applied) {
        peer->release_remote_description();
        co_return applied;
    }
    peer->mark_remote_described();
    log::info(HANDSHAKE_LOG_TARGET, "handshake complete",
              {log::field("node", session_->node_id), log::field("peer", connection_id), log::field("guest", guest_peer_id)});
    co_return Expected<void, AudioError>{};
}

awaitable<Expected<void, AudioError>> SessionHandshake::add_candidate(const std::string& peer_key,
                                                                      CandidateInit candidate) const {
    std::shared_ptr<PeerConnection> connection;
    if (const auto peer = co_await session_->peers.find(peer_key)) connection = peer->connection;
    if (!connection) co_return Unexpected(AudioError::validation("no peer " + outside_text(peer_key) + " in session"));
    if (!candidate.sdp_mid && !candidate.sdp_mline_index) candidate.sdp_mline_index = 0;
    auto added = co_await connection->add_ice_candidate(std::move(candidate));
    if (!added) co_return Unexpected(AudioError::stream("add ice candidate: " + added.error()));
    co_return Expected<void, AudioError>{};
}

}  // namespace tessel::rtc
