// The "ctrl" channel's announcer and handlers. Nothing here is reported, and only a silent peer's departure is
// logged: unknown or malformed messages and failed sends of identities and pongs are ignored, and the channel goes
// on.
#include "rtc/session/ctrl_channel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "rtc/log_targets.h"
#include "rtc/session/ctrl_message.h"
#include "rtc/session/session_registry.h"

namespace tessel::rtc {

namespace {

using boost::asio::awaitable;

std::string_view text_of(const DataChannelMessage& message) {
    return {reinterpret_cast<const char*>(message.data.data()), message.data.size()};
}

}  // namespace

awaitable<void> PeerCtrlChannel::on_hello(const CtrlHello& hello) const {
    PeerCells& cells = *peer_.cells();
    bool changed = cells.set_name(hello.name);
    changed = cells.channels.exchange(hello.channels) != hello.channels || changed;
    cells.announced.store(true);
    // A peer that changes its identity at data-channel speed must not flood the page; its current name and count
    // are in the session state either way.
    const auto& clock = peer_.clock();
    if (changed && cells.meta_changes.pass(clock ? clock->now() : std::chrono::steady_clock::now())) peer_.emit_meta();
    co_return;
}

awaitable<void> PeerCtrlChannel::announce(std::shared_ptr<const PeerCtrlChannel> self, std::shared_ptr<DataChannel> ctrl) {
    const auto& clock = self->peer_.clock();
    const auto identity = self->peer_.session()->identity;
    auto next = clock->now();
    for (;;) {
        const auto id = identity->snapshot();
        (void)co_await ctrl->send_text(ctrl_hello_message(id.name, id.channels, id.profile, id.codec));
        auto ping = co_await ctrl->send_text(ctrl_ping_message(wall_clock_ms()));
        if (!ping) co_return;
        // Ticks missed while sends were slow fire at once, until the schedule is caught up.
        next += CTRL_ANNOUNCE_INTERVAL;
        co_await clock->sleep_until(next);
        const auto now = clock->now();
        if (now - next > CTRL_ANNOUNCE_INTERVAL) {
            self->heard_.store(now.time_since_epoch().count());
            continue;
        }
        const async::Clock::time_point heard{async::Clock::duration(self->heard_.load())};
        if (now - heard >= CTRL_SILENCE_LIMIT && ctrl->ready_state() == DataChannelState::Open) {
            log::info(CHANNELS_LOG_TARGET, "peer went silent",
                      {log::field("node", self->peer_.node_id()), log::field("peer", self->peer_.cells()->current_id()),
                       log::field("silent_ms", static_cast<std::uint64_t>(
                                                   std::chrono::duration_cast<std::chrono::milliseconds>(now - heard).count()))});
            co_await self->depart();
            co_return;
        }
    }
}

awaitable<void> PeerCtrlChannel::depart() const {
    const std::string id = peer_.cells()->current_id();
    auto removed = co_await peer_.session()->remove_peer(id);
    if (!removed) co_return;
    peer_.emit("audio://webrtc_disconnected", id);
    // The remote side has gone: its connection is closed here rather than left open until the stack gives up.
    if (removed->connection) co_await removed->connection->close();
}

awaitable<void> PeerCtrlChannel::on_message(const DataChannelMessage& message) const {
    // Whatever it is, the peer is there.
    if (const auto& clock = peer_.clock()) heard_.store(clock->now().time_since_epoch().count());
    auto ctrl = ctrl_.lock();
    if (!ctrl) co_return;
    auto parsed = parse_ctrl_message(text_of(message), message.is_text);
    if (!parsed) co_return;
    if (std::holds_alternative<CtrlBye>(*parsed)) {
        co_await depart();
    } else if (const auto* ping = std::get_if<CtrlPing>(&*parsed)) {
        (void)co_await ctrl->send_text(ctrl_pong_message(*ping));
    } else if (const auto* pong = std::get_if<CtrlPong>(&*parsed)) {
        peer_.cells()->ping_ms = ctrl_round_trip_ms(pong->sent_ms, wall_clock_ms());
    } else if (const auto* hello = std::get_if<CtrlHello>(&*parsed)) {
        co_await on_hello(*hello);
    }
}

void PeerCtrlChannel::install(const std::shared_ptr<DataChannel>& ctrl, const PeerContext& peer) {
    const auto self = std::make_shared<const PeerCtrlChannel>(ctrl, peer);
    ctrl->on_open([self]() -> awaitable<void> {
        auto channel = self->ctrl_.lock();
        if (!channel) co_return;
        self->heard_.store(self->peer_.clock()->now().time_since_epoch().count());
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, announce(self, channel), boost::asio::detached);
    });
    ctrl->on_close([self]() -> awaitable<void> { co_await self->depart(); });
    ctrl->on_message([self](DataChannelMessage message) -> awaitable<void> { co_await self->on_message(message); });
}

}  // namespace tessel::rtc
