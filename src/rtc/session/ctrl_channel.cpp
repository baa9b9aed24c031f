// The "ctrl" channel's announcer and handlers. Nothing here is reported or logged: unknown or malformed messages
// and failed sends of identities and pongs are ignored, and the channel goes on.
#include "rtc/session/ctrl_channel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "rtc/session/ctrl_message.h"
#include "rtc/session/session_registry.h"

namespace tessel::rtc {

namespace {

using boost::asio::awaitable;
using nlohmann::ordered_json;

std::string_view text_of(const DataChannelMessage& message) {
    return {reinterpret_cast<const char*>(message.data.data()), message.data.size()};
}

awaitable<void> on_hello(const PeerContext& peer, const CtrlHello& hello) {
    PeerCells& cells = *peer.cells;
    bool changed = cells.set_name(hello.name);
    changed = cells.channels.exchange(hello.channels) != hello.channels || changed;
    cells.announced.store(true);
    // A peer that changes its identity at data-channel speed must not flood the page; its current name and count
    // are in the session state either way.
    if (changed && cells.meta_changes.pass(peer.clock ? peer.clock->now() : std::chrono::steady_clock::now())) emit_peer_meta(peer);
    co_return;
}

}  // namespace

void emit_peer_meta(const PeerContext& peer) {
    const PeerCells& cells = *peer.cells;
    peer.app.emit("audio://webrtc_meta", ordered_json{{"nodeId", peer.node_id},
                                                      {"peerId", cells.current_id()},
                                                      {"name", cells.current_name()},
                                                      {"channels", cells.channels.load()}});
}

void emit_peer_event(const AppHandle& app, std::string_view event, const std::string& node_id,
                     const std::string& peer_id) {
    app.emit(event, ordered_json{{"nodeId", node_id}, {"peerId", peer_id}});
}

awaitable<void> run_ctrl_announcer(std::shared_ptr<SessionIdentity> identity, std::shared_ptr<DataChannel> ctrl,
                                   std::shared_ptr<async::Clock> clock) {
    auto next = clock->now();
    for (;;) {
        const auto id = identity->snapshot();
        (void)co_await ctrl->send_text(ctrl_hello_message(id.name, id.channels, id.profile == WebRtcProfile::DashboardInput,
                                                       static_cast<std::uint8_t>(id.codec)));
        auto ping = co_await ctrl->send_text(ctrl_ping_message(wall_clock_ms()));
        if (!ping) co_return;
        // Ticks missed while sends were slow fire at once, until the schedule is caught up.
        next += CTRL_ANNOUNCE_INTERVAL;
        co_await clock->sleep_until(next);
    }
}

awaitable<void> depart_peer(const PeerContext& peer) {
    const std::string id = peer.cells->current_id();
    auto removed = co_await peer.session->remove_peer(id);
    if (!removed) co_return;
    emit_peer_event(peer.app, "audio://webrtc_disconnected", peer.node_id, id);
    // The remote side has gone: its connection is closed here rather than left open until the stack gives up.
    if (removed->connection) co_await removed->connection->close();
}

awaitable<void> on_ctrl_message(const PeerContext& peer, DataChannel& ctrl, const DataChannelMessage& message) {
    auto parsed = parse_ctrl_message(text_of(message), message.is_text);
    if (!parsed) co_return;
    if (std::holds_alternative<CtrlBye>(*parsed)) {
        co_await depart_peer(peer);
    } else if (const auto* ping = std::get_if<CtrlPing>(&*parsed)) {
        (void)co_await ctrl.send_text(ctrl_pong_message(*ping));
    } else if (const auto* pong = std::get_if<CtrlPong>(&*parsed)) {
        peer.cells->ping_ms = ctrl_round_trip_ms(pong->sent_ms, wall_clock_ms());
    } else if (const auto* hello = std::get_if<CtrlHello>(&*parsed)) {
        co_await on_hello(peer, *hello);
    }
}

void setup_ctrl_channel(const std::shared_ptr<DataChannel>& ctrl, const PeerContext& peer) {
    // The handlers live in the channel, so they hold it only weakly; the announcer holds it while it runs.
    std::weak_ptr<DataChannel> weak = ctrl;
    ctrl->on_open([weak, peer]() -> awaitable<void> {
        auto channel = weak.lock();
        if (!channel) co_return;
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              run_ctrl_announcer(peer.session->identity, channel, peer.clock), boost::asio::detached);
    });
    ctrl->on_close([peer]() -> awaitable<void> { co_await depart_peer(peer); });
    ctrl->on_message([weak, peer](DataChannelMessage message) -> awaitable<void> {
        auto channel = weak.lock();
        if (!channel) co_return;
        co_await on_ctrl_message(peer, *channel, message);
    });
}

}  // namespace tessel::rtc
