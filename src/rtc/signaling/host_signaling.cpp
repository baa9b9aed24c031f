// The host room task and the host session (see host_signaling.h).
#include "rtc/signaling/host_signaling.h"

#include <algorithm>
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
#include "rtc/log_targets.h"
#include "rtc/session/handshake.h"
#include "rtc/signaling/room_events.h"
#include "rtc/signaling/room_task.h"
#include "rtc/signaling/signaling_url.h"
#include "rtc/stack/local_description.h"

namespace tessel::rtc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {


// Everything join() needs to finish an offer: the id the answer and candidates are matched to, the
// connection to watch, the text to send, and a candidate queue that has been filling since before
// the local description was set.
struct TrickleOffer {
    std::string peer_id;
    std::shared_ptr<PeerConnection> connection;
    std::string sdp;
    std::shared_ptr<LocalCandidateQueue> candidates;
};

// Makes a peer in the session, creates its offer and applies it locally, in that order. Each step
// after offering_peer() can fail with the peer already listed, so those failures go through
// fail(), which discards it before the error is returned.
asio::awaitable<Expected<TrickleOffer, AudioError>> create_trickle_offer(WebRtcRuntime& runtime,
                                                                        const std::shared_ptr<WebRtcSession>& session,
                                                                        const std::vector<IceServerConfig>& ice) {
    auto host = co_await SessionHandshake(runtime, session).offering_peer(ice);
    if (!host) co_return Unexpected(std::move(host).error());
    auto& pc = *host->connection;
    // A peer that gets no offer out is taken away again: nobody could ever answer it.
    auto fail = [&](AudioError error) -> asio::awaitable<Expected<TrickleOffer, AudioError>> {
        co_await session->discard_peer(host->connection_id, host->connection);
        co_return Unexpected(std::move(error));
    };
    auto offer = co_await pc.create_offer();
    if (!offer) co_return co_await fail(AudioError::stream("create offer: " + offer.error()));
    // Subscribed before the local description is set, because setting it is what lets the stack
    // begin gathering. A candidate reported ahead of the subscription could be missed and never
    // reach the guest.
    auto candidates = subscribe_local_candidates(pc, co_await asio::this_coro::executor);
    auto set = co_await pc.set_local_description(std::move(*offer));
    if (!set) co_return co_await fail(AudioError::stream("set local description: " + set.error()));
    auto sdp = co_await local_description_sdp(pc);
    if (!sdp) co_return co_await fail(std::move(sdp).error());
    log::info(HANDSHAKE_LOG_TARGET, "trickle offer ready",
              {log::field("node", session->node_id), log::field("peer", host->connection_id)});
    co_return TrickleOffer{host->connection_id, host->connection, std::move(*sdp), std::move(candidates)};
}

// What the session remembers of one join: the peer its answer and candidates go to.
struct PendingJoin {
    std::string peer_id;
};

// Serves one open signalling socket: takes one event at a time from the room's channel, runs its
// handler to the end, then waits again. As handlers never overlap, `pending_` and `order_` need no
// lock. The join ids live and die with this object, while the room, the ICE source and the offered
// peers belong to run_host_signaling() and carry over to the next connection.
class HostSession {
public:
    HostSession(WebRtcRuntime& runtime, std::shared_ptr<SignalingSocket> socket, const HostRoom& room, IceSource& ice,
                OfferedPeers& offered, const asio::any_io_executor& executor)
        : runtime_(runtime),
          socket_(std::move(socket)),
          room_(room),
          ice_(ice),
          offered_(offered),
          events_(std::make_shared<RoomEvents>(executor, OUTGOING_CANDIDATES_MAX)) {
        spawn_socket_reader(executor, socket_, events_);
    }
    // Runs on every way out of run(), an exception included, so the channel is not left open once
    // nobody takes from it.
    ~HostSession() { events_->close(); }

    // Ends with success when the room should simply reconnect, and with an error when the TURN
    // credentials ran out and could not be renewed. The caller reconnects in both cases; the error
    // only adds a log line.
    asio::awaitable<Expected<void, AudioError>> run() {
        auto& clock = *runtime_.clock;
        next_ping_ = clock.now() + HOST_PING_INTERVAL;
        // The first refresh check waits a full interval too, since run_host_signaling() has tried
        // a refresh just before connecting.
        next_refresh_ = next_ping_;
        for (;;) {
            // Has to come before next_step(). The StepDue handler does not remove overdue peers,
            // so a passed deadline left in the list would make each wait end at once and the loop
            // would spin.
            co_await offered_.expire(runtime_.sessions, room_.node_id, clock.now());
            auto waiting = events_->next(clock, next_step());
            auto event = co_await std::move(waiting);
            // The handlers are coroutines that keep a reference into `event`, so it must stay a
            // named local that outlives the await below.
            auto stepping = std::visit([this](auto& happened) { return on(happened); }, event);
            if (auto ended = co_await std::move(stepping)) co_return std::move(*ended);
        }
    }

private:
    // A join made the session, so the answers and candidates of the joins it knows find it.
    SessionHandshake handshake() const {
        return {runtime_,
                runtime_.sessions.get_or_create_session(room_.node_id, room_.opus_bitrate, room_.opus_application)};
    }

    // How an event leaves the session: none, it goes on; else it ends with this.
    using Ending = std::optional<Expected<void, AudioError>>;
    // A filled Ending that holds success, which stops the loop. It is not the same as an empty
    // Ending, which lets the loop go on.
    static Ending ends() { return Expected<void, AudioError>{}; }

    // One wake-up for the ping, the refresh and the offered peers' deadlines, whichever comes first (the deadlines
    // are taken at the top of the loop).
    async::Clock::time_point next_step() const {
        // Without offered peers the ping time stands in for the missing deadline and leaves the
        // minimum unchanged. With the ping due at 30 s and an offered peer's deadline at 12 s, the
        // wait ends at 12 s.
        auto next = std::min(next_ping_, offered_.next_deadline().value_or(next_ping_));
        // The refresh time counts only for a dashboard list, because only then does the StepDue
        // handler move it forward. For a fixed list it would stay in the past and wake the loop
        // without pause.
        return is_dashboard_input(ice_) ? std::min(next, next_refresh_) : next;
    }

    asio::awaitable<Ending> on(SignalReceived& received) {
        // Named before it is awaited: this compiler resumes a coroutine twice that awaits a temporary in a condition.
        auto handling = handle(received.message);
        const bool go_on = co_await std::move(handling);
        if (!go_on) co_return ends();
        co_return std::nullopt;
    }
    asio::awaitable<Ending> on(SocketEnded&) { co_return ends(); }
    asio::awaitable<Ending> on(Stopped&) { co_return ends(); }
    // A failed send ends the session here, whereas the guest carries on: the host needs a working
    // socket for later joins, and ending is what leads to a reconnect.
    asio::awaitable<Ending> on(LocalCandidate& local) {
        const OutMsg out = std::move(local.message);
        auto sending = send_out_msg(*socket_, out);
        const auto sent = co_await std::move(sending);
        if (!sent) co_return ends();
        co_return std::nullopt;
    }
    // The wake-up does not say which timer it was for, so each is compared with the present time
    // and both may run in one pass. When an offered peer's deadline caused it, neither may be due,
    // and the expiry at the top of the loop does the work.
    asio::awaitable<Ending> on(StepDue&) {
        const auto now = runtime_.clock->now();
        if (now >= next_ping_) {
            // Counted from the planned time, not from now, so handling delays do not shift the
            // rhythm. After a long delay the schedule catches up one ping per pass: with a 10 s
            // interval, a ping due at 10 s but handled at 34 s moves the plan to 20 s, then 30 s,
            // then 40 s.
            next_ping_ += HOST_PING_INTERVAL;
            auto pinging = socket_->ping();
            const auto pinged = co_await std::move(pinging);
            if (!pinged) co_return ends();
        }
        if (is_dashboard_input(ice_) && now >= next_refresh_) {
            next_refresh_ += HOST_PING_INTERVAL;
            auto refreshed = co_await refresh_dashboard_turn(ice_, false);
            if (!refreshed) {
                // A failed refresh is tolerated while the present credentials still hold, and is
                // tried again at the next interval. Once they have expired, the fetch's error ends
                // the session.
                if (credentials_expired()) co_return Unexpected(std::move(refreshed).error());
                log::warn(SIGNALING_LOG_TARGET, "refresh dashboard TURN credentials",
                          {log::field("error", refreshed.error().display())});
            }
        }
        co_return std::nullopt;
    }

    // A fixed list never expires. For a dashboard list the moment of expiry already counts as
    // expired: with an expiry of 5000 ms, 4999 gives false and 5000 gives true. The time comes
    // from the sign-in manager in milliseconds, not from the room's clock.
    bool credentials_expired() const {
        const auto* dashboard = std::get_if<DashboardIce>(&ice_);
        return dashboard && dashboard->expires_at_ms <= std::int64_t(dashboard->manager->now_ms());
    }

    // False when the session is to end (a send failed).
    asio::awaitable<bool> handle(const InMsg& in) {
        auto handling = std::visit([this](const auto& kind) { return on(kind); }, in);
        co_return co_await std::move(handling);
    }
    asio::awaitable<bool> on(const JoinIn& in) { co_return co_await join(in.join_id); }
    // An answer whose join id is unknown, for instance one forgotten at the bound, is ignored and
    // the session goes on.
    asio::awaitable<bool> on(const AnswerIn& in) {
        auto it = pending_.find(in.join_id);
        if (it == pending_.end()) co_return true;
        auto applied = co_await handshake().apply_answer(it->second.peer_id, in.peer_id, in.sdp);
        // Only an answer that was applied gives the peer its time to connect. After a failed one
        // the peer keeps its first deadline, so a later answer can still succeed or the peer
        // expires.
        if (applied) offered_.answered(it->second.peer_id, runtime_.clock->now());
        else log::warn(SIGNALING_LOG_TARGET, "apply answer", {log::field("error", applied.error().display())});
        co_return true;
    }
    // Without a join id there is no telling which guest's peer the candidate is for, so it is
    // ignored, as is one for an unknown join.
    asio::awaitable<bool> on(const CandidateIn& in) {
        if (!in.join_id) co_return true;
        auto it = pending_.find(*in.join_id);
        if (it == pending_.end()) co_return true;
        auto added = co_await handshake().add_candidate(it->second.peer_id, in.candidate);
        if (!added) log::warn(SIGNALING_LOG_TARGET, "add remote candidate", {log::field("error", added.error().display())});
        co_return true;
    }
    // Offers and errors are the guests' to read; other kinds nobody's.
    asio::awaitable<bool> on(const auto&) { co_return true; }

    // A join the room does not serve is refused to its guest (an "error" without a reason, which the guest reads as
    // "rejected by room"), instead of leaving it waiting for an offer that will not come. False when the send failed.
    asio::awaitable<bool> refuse(const std::string& join_id) {
        const OutMsg out = RefusalOut{join_id};
        co_return static_cast<bool>(co_await send_out_msg(*socket_, out));
    }

    // Answers one guest's join with an offer or a refusal. Credentials are checked first, then
    // places are freed and counted, and only then is a peer made. Failures on the way refuse this
    // guest and keep the session; false comes back only when a message could not be sent.
    asio::awaitable<bool> join(const std::string& join_id) {
        auto refreshed = co_await refresh_dashboard_turn(ice_, false);
        // Stricter than the periodic check: a refresh that fails refuses the guest even if the old
        // credentials have not run out yet.
        if (!refreshed) {
            log::warn(SIGNALING_LOG_TARGET, "refresh ICE for join", {log::field("error", refreshed.error().display())});
            co_return co_await refuse(join_id);
        }
        // A successful refresh may have fetched nothing because its time had not come, so the
        // expiry is looked at separately.
        if (credentials_expired()) {
            log::warn(SIGNALING_LOG_TARGET, "refresh ICE for join",
                      {log::field("error", AudioError::stream("Dashboard input TURN credentials expired before they "
                                                              "could be refreshed.")
                                               .display())});
            co_return co_await refuse(join_id);
        }
        auto session =
            runtime_.sessions.get_or_create_session(room_.node_id, room_.opus_bitrate, room_.opus_application);
        // Overdue offers, and below an earlier offer of the same join, are taken away before the
        // peers are counted, so they do not cost this guest a place.
        co_await offered_.expire(runtime_.sessions, room_.node_id, runtime_.clock->now());
        // A join id met again replaces its earlier, unanswered offer; a full room takes no further guest.
        if (pending_.contains(join_id)) {
            auto forgetting = forget(join_id);
            co_await std::move(forgetting);
        }
        // Only the number is kept: what hold() gives is released at the end of this statement,
        // before the offer is made on the same session.
        const std::size_t peers = (co_await session->peers.hold()).size();
        // The new peer is not in the count yet, so equality already means full: were the limit 8,
        // a guest meeting 7 peers is let in and one meeting 8 is refused.
        if (peers >= ROOM_PEERS_MAX) {
            log::warn(SIGNALING_LOG_TARGET, "room is full; join dropped", {log::field("peers", std::uint64_t(peers))});
            co_return co_await refuse(join_id);
        }
        auto offer = co_await create_trickle_offer(runtime_, session, current_ice_servers(ice_));
        if (!offer) {
            log::warn(SIGNALING_LOG_TARGET, "create offer for join", {log::field("error", offer.error().display())});
            co_return co_await refuse(join_id);
        }
        // The peer is entered in both lists before its offer is sent. If the send fails the
        // session ends, and the caller's discard_unanswered() finds the peer in `offered_` and
        // takes it away.
        auto remembering = remember(join_id, PendingJoin{offer->peer_id});
        co_await std::move(remembering);
        offered_.offered(offer->peer_id, offer->connection, runtime_.clock->now());
        const OutMsg out = OfferOut{join_id, offer->peer_id, offer->sdp};
        if (!co_await send_out_msg(*socket_, out)) co_return false;
        // Made apart from the spawn, so no temporary of it lives in a statement that awaits.
        const auto executor = co_await asio::this_coro::executor;
        // Started only after the offer has gone out, so that the guest does not get candidates for
        // an offer it has not seen. Those gathered meanwhile wait in the queue.
        auto forwarding = forward_local_candidates(join_id, std::move(offer->candidates), events_->outbox());
        asio::co_spawn(executor, std::move(forwarding), asio::detached);
        co_return true;
    }

    // Keeps `pending_` and `order_` holding the same ids, the oldest first. With a bound of 3 and
    // a, b, c remembered, adding d forgets a and leaves b, c, d. The caller must have forgotten
    // the same id beforehand, or it would stand in `order_` twice.
    asio::awaitable<void> remember(const std::string& join_id, PendingJoin join) {
        // At the bound the oldest join is forgotten: its answer can no longer be applied, so an unanswered peer of
        // it goes too.
        while (pending_.size() >= PENDING_JOINS_MAX && !order_.empty()) {
            auto forgetting = forget(order_.front());
            co_await std::move(forgetting);
        }
        pending_.insert_or_assign(join_id, std::move(join));
        order_.push_back(join_id);
    }
    asio::awaitable<void> forget(std::string join_id) {  // a copy: it may name an entry of `order_`
        if (auto it = pending_.find(join_id); it != pending_.end()) {
            // Copied out because erasing the entry destroys it, while the id is still needed for
            // the discard.
            const std::string peer_id = it->second.peer_id;
            pending_.erase(it);
            // Touches the peer only if it is still unanswered. A guest whose answer was applied
            // stays in the room although its join id is no longer known, so its further candidates
            // are ignored.
            auto discarding = offered_.discard_unanswered(runtime_.sessions, room_.node_id, peer_id);
            co_await std::move(discarding);
        }
        std::erase(order_, join_id);
    }

    WebRtcRuntime& runtime_;
    std::shared_ptr<SignalingSocket> socket_;
    const HostRoom& room_;
    // Refreshed in place, so new credentials serve the following joins and also outlast this
    // session.
    IceSource& ice_;
    OfferedPeers& offered_;
    std::shared_ptr<RoomEvents> events_;
    async::Clock::time_point next_ping_;
    async::Clock::time_point next_refresh_;
    std::unordered_map<std::string, PendingJoin> pending_;
    std::deque<std::string> order_;
};

}  // namespace

void OfferedPeers::offered(std::string peer_id, std::shared_ptr<PeerConnection> connection, time_point now) {
    peers_.push_back(Offered{std::move(peer_id), std::move(connection), now + PENDING_ANSWER_LIMIT, false});
}

// Only the first answer moves the deadline, so repeating it cannot stretch the time to connect.
// With a connect limit of 20 s, an answer at 5 s sets the deadline to 25 s and another at 15 s
// leaves it there.
void OfferedPeers::answered(const std::string& peer_id, time_point now) {
    for (auto& peer : peers_)
        if (peer.peer_id == peer_id && !peer.answered) {
            peer.answered = true;
            peer.deadline = now + ANSWERED_CONNECT_LIMIT;
        }
}

std::optional<OfferedPeers::time_point> OfferedPeers::next_deadline() const {
    std::optional<time_point> next;
    for (const auto& peer : peers_)
        if (!next || peer.deadline < *next) next = peer.deadline;
    return next;
}

// Takes the entry by value, as it has already left `peers_`. When the node's session is gone there
// is no list to remove the peer from, and closing the connection is all that remains.
asio::awaitable<void> OfferedPeers::take_away(WebRtcSessions& sessions, const std::string& node_id, Offered peer) {
    auto session = sessions.find(node_id);
    if (!session) {
        co_await peer.connection->close();
        co_return;
    }
    auto discarding = session->discard_peer(peer.peer_id, peer.connection);
    co_await std::move(discarding);
}

// Works in two steps: the list is sorted out without suspending, then the overdue peers are taken
// away one by one. `peers_` is therefore never being walked while a coroutine waits.
asio::awaitable<void> OfferedPeers::expire(WebRtcSessions& sessions, const std::string& node_id, time_point now) {
    std::vector<Offered> due;
    std::erase_if(peers_, [&](Offered& peer) {
        const auto state = peer.connection->connection_state();
        // Connected: a member of the room now. Failed or closed: its state handler has taken it out.
        if (state == PeerConnectionState::Connected || state == PeerConnectionState::Failed ||
            state == PeerConnectionState::Closed)
            return true;
        // Reaching the deadline exactly counts as overdue, which matches a wait that ends at that
        // very moment.
        if (now < peer.deadline) return false;
        due.push_back(std::move(peer));
        return true;
    });
    for (auto& peer : due) {
        auto taking = take_away(sessions, node_id, std::move(peer));
        co_await std::move(taking);
    }
}

// With a peer id only that peer is meant, without one every unanswered peer. Answered peers are
// left alone in both cases, since they can connect without the signalling socket.
asio::awaitable<void> OfferedPeers::discard_unanswered(WebRtcSessions& sessions, const std::string& node_id,
                                                       std::optional<std::string> peer_id) {
    std::vector<Offered> gone;
    std::erase_if(peers_, [&](Offered& peer) {
        if (peer.answered || (peer_id && peer.peer_id != *peer_id)) return false;
        gone.push_back(std::move(peer));
        return true;
    });
    for (auto& peer : gone) {
        auto taking = take_away(sessions, node_id, std::move(peer));
        co_await std::move(taking);
    }
}

// Doubles from 1 s and stops at 30 s: 0 to 5 earlier failures give 1, 2, 4, 8, 16 and 30 s, the
// last being 32 cut down. The inner limit of 5 also keeps the shift within the width of the
// integer, however many failures there were.
std::chrono::seconds host_backoff_delay(std::uint32_t failures) {
    return std::chrono::seconds(std::min<std::uint32_t>(1u << std::min<std::uint32_t>(failures, 5), 30));
}

asio::awaitable<Expected<void, AudioError>> run_host_session(WebRtcRuntime& runtime,
                                                             std::shared_ptr<SignalingSocket> socket,
                                                             const HostRoom& room, IceSource& ice,
                                                             OfferedPeers& offered) {
    HostSession session(runtime, std::move(socket), room, ice, offered, co_await asio::this_coro::executor);
    co_return co_await session.run();
}

// Keeps a room reachable: refresh, get a ticket if the ICE source is the dashboard's, connect, run
// a session, then pause and start over. Failures before a connection is open back off for longer
// each time. `room` is taken by value because the sessions refer to it and to its ICE source for
// as long as this coroutine runs.
asio::awaitable<void> run_host_signaling(WebRtcRuntime& runtime, HostRoom room) {
    auto& clock = *runtime.clock;
    std::uint32_t failures = 0;
    OfferedPeers offered;
    // What the page shows while the room has no signalling connection: guests cannot join, those in it still hear.
    auto reconnecting = [&](bool value) {
        // Looked up each time and not created: with no session under this node there is nothing to
        // mark.
        if (auto session = runtime.sessions.find(room.node_id)) session->room.set_reconnecting(value);
    };
    auto back_off = [&](std::string_view message, log::Field detail) -> asio::awaitable<void> {
        // The delay is taken before the count goes up, so the first failure waits 1 s.
        const auto delay = host_backoff_delay(failures);
        // Stops at the largest value, because wrapping round to 0 would drop the delay back to 1
        // s.
        if (failures != UINT32_MAX) ++failures;
        reconnecting(true);
        log::warn(SIGNALING_LOG_TARGET, message,
                  {detail, log::field("delay_ms", std::uint64_t(std::chrono::milliseconds(delay).count()))});
        co_await clock.sleep_for(delay);
    };
    for (;;) {
        // Answered peers keep their time to connect while no session runs.
        co_await offered.expire(runtime.sessions, room.node_id, clock.now());
        // A failure is only logged and the connect goes ahead, as join() refreshes and checks the
        // credentials again before it makes an offer.
        if (auto refreshed = co_await refresh_dashboard_turn(room.ice, false); !refreshed)
            log::warn(SIGNALING_LOG_TARGET, "refresh dashboard TURN credentials before signaling connect",
                      {log::field("error", refreshed.error().display())});
        std::optional<AdmissionTicket> ticket;
        if (const auto* dashboard = std::get_if<DashboardIce>(&room.ice)) {
            // Asked for anew on each pass, after a back-off too, because a ticket is bound to an
            // expiry that waiting could use up.
            auto got = co_await request_admission_ticket(room.room_code, dashboard->manager);
            if (!got) {
                co_await back_off("dashboard signaling admission failed; retrying",
                                  log::field("error", got.error().display()));
                continue;
            }
            ticket = std::move(*got);
        }
        // The ticket's audience goes into the dashboard URL, so the ticket must be there before
        // the URL is built.
        auto url = ticket ? dashboard_host_signaling_url(runtime.signaling.base, room.room_code, room.password_hash,
                                                         ticket->aud)
                          : host_signaling_url(runtime.signaling.base, room.room_code, room.password_hash);
        // Uses Unix time, not `clock`, because the ticket's expiry is given in milliseconds since
        // the epoch. Without a ticket the request carries no bearer credential.
        auto request = url ? build_host_request(*url, ticket, now_unix_ms())
                           : Expected<SignalingRequest, AudioError>(Unexpected(url.error()));
        if (!request) {
            co_await back_off("build signaling host request failed; retrying",
                              log::field("error", request.error().display()));
            continue;
        }
        // Whichever finishes first decides and the other is cancelled. Index 0 of the result is
        // the connector's answer, index 1 the timeout.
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
        // Cleared as soon as the socket opens, not after a good session: a connection that opens
        // and soon drops is followed by the fixed pause below, not by a growing delay.
        failures = 0;
        ticket.reset();
        reconnecting(false);
        {
            auto running = run_host_session(runtime, std::move(*opened), room, room.ice, offered);
            auto ended = co_await std::move(running);
            // Leaving the room ends the session at its wait: no connection was lost, and nothing reconnects.
            if (room_task_aborted(co_await asio::this_coro::cancellation_state)) co_return;
            reconnecting(true);
            if (!ended)
                log::warn(SIGNALING_LOG_TARGET, "signaling host session ended with an error",
                          {log::field("error", ended.error().display())});
        }
        // The session's join ids went with it: no answer can reach its unanswered offers any more.
        auto discarding = offered.discard_unanswered(runtime.sessions, room.node_id);
        co_await std::move(discarding);
        log::info(SIGNALING_LOG_TARGET, "signaling reconnect");
        // Forced, so a dashboard list is fetched again even before its refresh time. If that fails
        // the old list stays and the loop still reconnects.
        if (auto refreshed = co_await refresh_dashboard_turn(room.ice, true); !refreshed)
            log::warn(SIGNALING_LOG_TARGET, "refresh dashboard TURN credentials before signaling reconnect",
                      {log::field("error", refreshed.error().display())});
        co_await clock.sleep_for(HOST_RECONNECT_PAUSE);
    }
}

}  // namespace tessel::rtc
