// The host room task and the host session (see host_signaling.h).
#include "rtc/signaling/host_signaling.h"

#include <deque>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "rtc/handshake.h"
#include "rtc/local_description.h"
#include "rtc/signaling/room_task.h"
#include "rtc/signaling/signaling_url.h"

namespace tessel::rtc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view TARGET = "qova_tessel_lib::audio::signaling";
constexpr std::string_view HANDSHAKE_TARGET = "qova_tessel_lib::audio::webrtc::handshake";

using OutgoingCandidates =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::pair<std::string, CandidateInit>)>;

asio::awaitable<void> forward_join_candidates(std::string join_id, std::shared_ptr<LocalCandidateQueue> queue,
                                              std::shared_ptr<OutgoingCandidates> outgoing) {
    while (auto candidate = co_await queue->next()) {
        if (!outgoing->is_open()) co_return;
        auto [ec] = co_await outgoing->async_send(boost::system::error_code{}, std::pair{join_id, std::move(*candidate)},
                                                   asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

struct TrickleOffer {
    std::string peer_id;
    std::shared_ptr<PeerConnection> connection;
    std::string sdp;
    std::shared_ptr<LocalCandidateQueue> candidates;
};

asio::awaitable<Expected<TrickleOffer, AudioError>> create_trickle_offer(WebRtcRuntime& runtime,
                                                                        const std::shared_ptr<WebRtcSession>& session,
                                                                        const std::vector<IceServerConfig>& ice) {
    auto host = co_await create_host_peer(runtime, session, ice);
    if (!host) co_return Unexpected(std::move(host).error());
    auto& pc = *host->connection;
    // A peer that gets no offer out is taken away again: nobody could ever answer it.
    auto fail = [&](AudioError error) -> asio::awaitable<Expected<TrickleOffer, AudioError>> {
        co_await discard_peer(*session, host->connection_id, host->connection);
        co_return Unexpected(std::move(error));
    };
    auto offer = co_await pc.create_offer();
    if (!offer) co_return co_await fail(AudioError::stream("create offer: " + offer.error()));
    auto candidates = subscribe_local_candidates(pc, co_await asio::this_coro::executor);
    auto set = co_await pc.set_local_description(std::move(*offer));
    if (!set) co_return co_await fail(AudioError::stream("set local description: " + set.error()));
    auto sdp = co_await local_description_sdp(pc);
    if (!sdp) co_return co_await fail(std::move(sdp).error());
    log::info(HANDSHAKE_TARGET, "trickle offer ready",
              {log::field("node", session->node_id), log::field("peer", host->connection_id)});
    co_return TrickleOffer{host->connection_id, host->connection, std::move(*sdp), std::move(candidates)};
}

std::size_t peer_count(WebRtcSession& session) {
    // Under the peer map's lock only for the count.
    return session.peers.size();
}

// What the session remembers of one join.
struct PendingJoin {
    std::string peer_id;
    std::shared_ptr<PeerConnection> connection;
    async::Clock::time_point offered;
    bool answered = false;
};

class HostSession {
public:
    HostSession(WebRtcRuntime& runtime, SignalingSocket& socket, const HostRoom& room, IceSource& ice,
                const asio::any_io_executor& executor)
        : runtime_(runtime),
          socket_(socket),
          room_(room),
          ice_(ice),
          outgoing_(std::make_shared<OutgoingCandidates>(executor, OUTGOING_CANDIDATES_MAX)) {}
    ~HostSession() { outgoing_->close(); }

    asio::awaitable<Expected<void, AudioError>> run() {
        auto& clock = *runtime_.clock;
        auto next_ping = clock.now() + HOST_PING_INTERVAL;
        auto next_refresh = next_ping;
        for (;;) {
            using Message = web::WebSocketMessage;
            using Outgoing = std::tuple<boost::system::error_code, std::pair<std::string, CandidateInit>>;
            std::variant<Message, Outgoing, std::monostate, std::monostate> event;
            auto outgoing = outgoing_->async_receive(asio::as_tuple(asio::use_awaitable));
            if (is_dashboard_input(ice_)) {
                auto racing = socket_.read() || std::move(outgoing) || clock.sleep_until(next_ping) ||
                              clock.sleep_until(next_refresh);
                auto got = co_await std::move(racing);
                switch (got.index()) {
                case 0: event.emplace<0>(std::move(std::get<0>(got))); break;
                case 1: event.emplace<1>(std::move(std::get<1>(got))); break;
                case 2: event.emplace<2>(); break;
                default: event.emplace<3>(); break;
                }
            } else {
                auto racing = socket_.read() || std::move(outgoing) || clock.sleep_until(next_ping);
                auto got = co_await std::move(racing);
                switch (got.index()) {
                case 0: event.emplace<0>(std::move(std::get<0>(got))); break;
                case 1: event.emplace<1>(std::move(std::get<1>(got))); break;
                default: event.emplace<2>(); break;
                }
            }
            if (auto* message = std::get_if<0>(&event)) {
                if (message->kind == Message::Kind::Closed || message->kind == Message::Kind::Error)
                    co_return Expected<void, AudioError>{};
                if (auto in = parse_in_msg(*message)) {
                    if (!co_await handle(*in)) co_return Expected<void, AudioError>{};
                }
            } else if (auto* candidate = std::get_if<1>(&event)) {
                auto& [join_id, init] = std::get<1>(*candidate);
                OutMsg out;
                out.type = "candidate";
                out.join_id = join_id;
                out.candidate = init.candidate;
                out.sdp_mid = init.sdp_mid;
                out.sdp_mline_index = init.sdp_mline_index;
                out.username_fragment = init.username_fragment;
                if (!co_await send_out_msg(socket_, out)) co_return Expected<void, AudioError>{};
            } else if (event.index() == 2) {
                next_ping += HOST_PING_INTERVAL;
                co_await expire_unanswered();
                if (!co_await socket_.ping()) co_return Expected<void, AudioError>{};
            } else {
                next_refresh += HOST_PING_INTERVAL;
                auto refreshed = co_await refresh_dashboard_turn(ice_, false);
                if (!refreshed) {
                    if (credentials_expired()) co_return Unexpected(std::move(refreshed).error());
                    log::warn(TARGET, "refresh dashboard TURN credentials",
                              {log::field("error", refreshed.error().display())});
                }
            }
        }
    }

private:
    bool credentials_expired() const {
        const auto* dashboard = std::get_if<DashboardIce>(&ice_);
        return dashboard && dashboard->expires_at_ms <= std::int64_t(dashboard->manager->now_ms());
    }

    // False when the session is to end (a send failed).
    asio::awaitable<bool> handle(const InMsg& in) {
        if (in.type == "join") {
            if (in.join_id) co_return co_await join(*in.join_id);
        } else if (in.type == "answer") {
            if (!in.join_id || !in.peer_id || !in.sdp) co_return true;
            auto it = pending_.find(*in.join_id);
            if (it == pending_.end()) co_return true;
            auto applied = co_await complete_host_handshake(runtime_.sessions, room_.node_id, it->second.peer_id,
                                                            *in.peer_id, *in.sdp);
            if (applied) it->second.answered = true;
            else log::warn(TARGET, "apply answer", {log::field("error", applied.error().display())});
        } else if (in.type == "candidate") {
            auto init = candidate_of(in);
            if (!init || !in.join_id) co_return true;
            auto it = pending_.find(*in.join_id);
            if (it == pending_.end()) co_return true;
            auto added = co_await add_remote_candidate(runtime_.sessions, room_.node_id, it->second.peer_id,
                                                       std::move(*init));
            if (!added) log::warn(TARGET, "add remote candidate", {log::field("error", added.error().display())});
        }
        co_return true;
    }

    asio::awaitable<bool> join(const std::string& join_id) {
        auto refreshed = co_await refresh_dashboard_turn(ice_, false);
        if (!refreshed) {
            log::warn(TARGET, "refresh ICE for join", {log::field("error", refreshed.error().display())});
            co_return true;
        }
        if (credentials_expired()) {
            log::warn(TARGET, "refresh ICE for join",
                      {log::field("error", AudioError::stream("Dashboard input TURN credentials expired before they "
                                                              "could be refreshed.")
                                               .display())});
            co_return true;
        }
        auto session = runtime_.sessions.get_or_create(room_.node_id, room_.opus_bitrate, room_.opus_application);
        co_await expire_unanswered();
        // A join id met again replaces its earlier, unanswered offer; a full room takes no further guest.
        if (auto it = pending_.find(join_id); it != pending_.end()) {
            if (!it->second.answered) co_await discard_peer(*session, it->second.peer_id, it->second.connection);
            forget(join_id);
        }
        std::size_t peers = 0;
        {
            co_await session->peers_lock.lock();
            async::AsyncLockGuard hold(session->peers_lock);
            peers = peer_count(*session);
        }
        if (peers >= ROOM_PEERS_MAX) {
            log::warn(TARGET, "room is full; join dropped", {log::field("peers", std::uint64_t(peers))});
            co_return true;
        }
        auto offer = co_await create_trickle_offer(runtime_, session, current_ice_servers(ice_));
        if (!offer) {
            log::warn(TARGET, "create offer for join", {log::field("error", offer.error().display())});
            co_return true;
        }
        remember(join_id, PendingJoin{offer->peer_id, offer->connection, runtime_.clock->now()});
        OutMsg out;
        out.type = "offer";
        out.join_id = join_id;
        out.peer_id = offer->peer_id;
        out.sdp = offer->sdp;
        if (!co_await send_out_msg(socket_, out)) co_return false;
        asio::co_spawn(co_await asio::this_coro::executor,
                       forward_join_candidates(join_id, std::move(offer->candidates), outgoing_), asio::detached);
        co_return true;
    }

    void remember(const std::string& join_id, PendingJoin join) {
        // At the bound, the oldest join goes; an unanswered one among them has been expired or stays a peer until
        // its own expiry takes it (it is still listed in `order_` only once).
        while (pending_.size() >= PENDING_JOINS_MAX && !order_.empty()) forget(order_.front());
        pending_.insert_or_assign(join_id, std::move(join));
        order_.push_back(join_id);
    }
    void forget(const std::string& join_id) {
        pending_.erase(join_id);
        std::erase(order_, join_id);
    }

    // Takes away the peers whose offer was not answered in time.
    asio::awaitable<void> expire_unanswered() {
        const auto now = runtime_.clock->now();
        std::vector<std::string> expired;
        for (const auto& [join_id, join] : pending_)
            if (!join.answered && now - join.offered >= PENDING_ANSWER_LIMIT) expired.push_back(join_id);
        if (expired.empty()) co_return;
        auto session = runtime_.sessions.find(room_.node_id);
        for (const auto& join_id : expired) {
            auto& join = pending_.at(join_id);
            if (session) co_await discard_peer(*session, join.peer_id, join.connection);
            forget(join_id);
        }
    }

    WebRtcRuntime& runtime_;
    SignalingSocket& socket_;
    const HostRoom& room_;
    IceSource& ice_;
    std::shared_ptr<OutgoingCandidates> outgoing_;
    std::unordered_map<std::string, PendingJoin> pending_;
    std::deque<std::string> order_;
};

}  // namespace

std::chrono::seconds host_backoff_delay(std::uint32_t failures) {
    return std::chrono::seconds(std::min<std::uint32_t>(1u << std::min<std::uint32_t>(failures, 5), 30));
}

asio::awaitable<Expected<void, AudioError>> run_host_session(WebRtcRuntime& runtime, SignalingSocket& socket,
                                                             const HostRoom& room, IceSource& ice) {
    HostSession session(runtime, socket, room, ice, co_await asio::this_coro::executor);
    co_return co_await session.run();
}

asio::awaitable<void> run_host_signaling(WebRtcRuntime& runtime, HostRoom room) {
    auto& clock = *runtime.clock;
    std::uint32_t failures = 0;
    auto back_off = [&](std::string_view message, log::Field detail) -> asio::awaitable<void> {
        const auto delay = host_backoff_delay(failures);
        if (failures != UINT32_MAX) ++failures;
        log::warn(TARGET, message,
                  {detail, log::field("delay_ms", std::uint64_t(std::chrono::milliseconds(delay).count()))});
        if (failures == HOST_FAILURES_REPORTED)
            runtime.app.emit("audio://webrtc_error",
                             nlohmann::ordered_json{{"nodeId", room.node_id},
                                                    {"error", AudioError::stream("signaling: the room cannot reach the "
                                                                                 "signalling service; retrying")
                                                                  .display()}});
        co_await clock.sleep_for(delay);
    };
    for (;;) {
        if (auto refreshed = co_await refresh_dashboard_turn(room.ice, false); !refreshed)
            log::warn(TARGET, "refresh dashboard TURN credentials before signaling connect",
                      {log::field("error", refreshed.error().display())});
        std::optional<AdmissionTicket> ticket;
        if (const auto* dashboard = std::get_if<DashboardIce>(&room.ice)) {
            auto got = co_await request_admission_ticket(room.room_code, dashboard->manager);
            if (!got) {
                co_await back_off("dashboard signaling admission failed; retrying",
                                  log::field("error", got.error().display()));
                continue;
            }
            ticket = std::move(*got);
        }
        auto url = ticket ? dashboard_host_signaling_url(runtime.signaling.base, room.room_code, room.password_hash,
                                                         ticket->aud)
                          : host_signaling_url(runtime.signaling.base, room.room_code, room.password_hash);
        auto request = url ? build_host_request(*url, ticket, now_unix_ms())
                           : Expected<SignalingRequest, AudioError>(Unexpected(url.error()));
        if (!request) {
            co_await back_off("build signaling host request failed; retrying",
                              log::field("error", request.error().display()));
            continue;
        }
        auto connecting =
            runtime.signaling.connector->connect(std::move(*request)) || clock.sleep_for(HOST_CONNECT_TIMEOUT);
        auto connected = co_await std::move(connecting);
        if (connected.index() == 1) {
            co_await back_off("signaling host connect timed out; retrying",
                              log::field("timeout_ms", std::uint64_t(20000)));
            continue;
        }
        auto& opened = std::get<0>(connected);
        if (!opened) {
            co_await back_off("signaling host connect failed; retrying",
                              log::field("error", AudioError::stream("signaling: " + opened.error()).display()));
            continue;
        }
        failures = 0;
        ticket.reset();
        {
            auto socket = std::move(*opened);
            auto ended = co_await run_host_session(runtime, *socket, room, room.ice);
            // Leaving the room ends the session at its wait: no connection was lost, and nothing reconnects.
            if (room_task_aborted(co_await asio::this_coro::cancellation_state)) co_return;
            if (!ended)
                log::warn(TARGET, "signaling host session ended with an error",
                          {log::field("error", ended.error().display())});
        }
        log::info(TARGET, "signaling reconnect");
        if (auto refreshed = co_await refresh_dashboard_turn(room.ice, true); !refreshed)
            log::warn(TARGET, "refresh dashboard TURN credentials before signaling reconnect",
                      {log::field("error", refreshed.error().display())});
        co_await clock.sleep_for(HOST_RECONNECT_PAUSE);
    }
}

}  // namespace tessel::rtc
