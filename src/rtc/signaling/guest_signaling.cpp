// The guest session and join task (see guest_signaling.h).
#include "rtc/signaling/guest_signaling.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "rtc/log_targets.h"
#include "rtc/session/handshake.h"
#include "rtc/session/session_registry.h"
#include "rtc/signaling/room_events.h"
#include "rtc/signaling/room_task.h"
#include "rtc/signaling/signaling_url.h"
#include "rtc/stack/local_description.h"

namespace tessel::rtc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view COMMANDS_TARGET = "qova_tessel_lib::commands";

AudioError signaling_error(std::string text) { return AudioError::stream("signaling: " + std::move(text)); }

}  // namespace

std::string refusal_text(const std::optional<std::string>& reason) {
    if (reason == "no-host") return "room not found";
    if (reason == "password") return "wrong password";
    return "rejected by room";
}

namespace {

// Connected, not connected (worth another attempt), or an error that ends the join.
using Outcome = Expected<bool, AudioError>;
// How an event leaves the session: none, it goes on; else it ends with this.
using Ending = std::optional<Outcome>;

// One attempt on an open socket: the offer awaited, answered, then candidates trickled both ways and the
// connection looked at until it is decided. Every event comes through the room's one channel.
class GuestSession {
public:
    GuestSession(WebRtcRuntime& runtime, const GuestJoin& join, std::shared_ptr<SignalingSocket> socket,
                 const asio::any_io_executor& executor)
        : runtime_(runtime),
          join_(join),
          socket_(std::move(socket)),
          events_(std::make_shared<RoomEvents>(executor, LOCAL_CANDIDATES_MAX)) {
        spawn_socket_reader(executor, socket_, events_);
    }
    ~GuestSession() { events_->close(); }

    asio::awaitable<Outcome> run() {
        auto& clock = *runtime_.clock;
        // Waiting for the offer; candidates before it are lost.
        std::optional<OfferIn> offer;
        while (!offer) {
            auto waiting = events_->next(clock, std::nullopt);
            auto event = co_await std::move(waiting);
            if (auto ended = std::visit([&](auto& happened) { return before_offer(happened, offer); }, event))
                co_return std::move(*ended);
        }
        remote_peer_ = std::move(offer->peer_id);
        // The host's id names our peer towards the page: it must have the form of a peer id like any remote id.
        if (!is_valid_peer_id(remote_peer_))
            co_return Unexpected(AudioError::stream("invalid peer id from the remote side"));

        log::info(HANDSHAKE_LOG_TARGET, "received trickle offer",
                  {log::field("node", join_.node_id), log::field("peer", remote_peer_)});
        auto own_id = new_peer_id();
        if (!own_id) co_return Unexpected(std::move(own_id).error());
        session_ = runtime_.sessions.get_or_create_session(join_.node_id, join_.opus_bitrate, join_.opus_application);
        handshake_.emplace(runtime_, session_);
        // Our candidates are taken from before the offer is applied, so that whatever the stack reports from then on
        // is trickled, wherever in the handshake it begins to gather.
        std::shared_ptr<LocalCandidateQueue> candidates;
        const auto executor = co_await asio::this_coro::executor;
        const std::function<void(PeerConnection&)> subscribe = [&](PeerConnection& connection) {
            candidates = subscribe_local_candidates(connection, executor);
        };
        auto creating = handshake_->answering_peer(remote_peer_, offer->sdp, subscribe);
        auto made = co_await std::move(creating);
        if (!made) co_return Unexpected(std::move(made).error());
        pc_ = std::move(*made);
        // They wait in the outbox until the loop below takes them, after the answer has gone.
        if (candidates)
            asio::co_spawn(executor, forward_local_candidates(std::nullopt, std::move(candidates), events_->outbox()),
                           asio::detached);
        // Every failure from here on takes the peer away again instead of leaving it listed and open.
        auto fail = [&](AudioError error) -> asio::awaitable<Outcome> {
            co_await session_->discard_peer(remote_peer_, pc_);
            co_return Unexpected(std::move(error));
        };
        auto answer = co_await pc_->create_answer();
        if (!answer) co_return co_await fail(AudioError::stream("create answer: " + answer.error()));
        auto set = co_await pc_->set_local_description(std::move(*answer));
        if (!set) co_return co_await fail(AudioError::stream("set local description: " + set.error()));
        auto sdp = co_await local_description_sdp(*pc_);
        if (!sdp) co_return co_await fail(std::move(sdp).error());
        log::info(HANDSHAKE_LOG_TARGET, "trickle answer ready",
                  {log::field("node", join_.node_id), log::field("peer", remote_peer_)});

        const OutMsg answer_msg = AnswerOut{*own_id, std::move(*sdp)};
        if (auto sent = co_await send_out_msg(*socket_, answer_msg); !sent)
            co_return co_await fail(std::move(sent).error());

        deadline_ = clock.now() + GUEST_CONNECT_DEADLINE;
        next_poll_ = clock.now();
        for (;;) {
            auto waiting = events_->next(clock, next_poll_);
            auto event = co_await std::move(waiting);
            auto stepping = std::visit([this](auto& happened) { return on(happened); }, event);
            if (auto ended = co_await std::move(stepping)) co_return std::move(*ended);
        }
    }

private:
    Ending before_offer(SignalReceived& received, std::optional<OfferIn>& offer) {
        return std::visit([&](auto& message) { return before_offer(message, offer); }, received.message);
    }
    Ending before_offer(ErrorIn& refused, std::optional<OfferIn>&) {
        return Unexpected(signaling_error(refusal_text(refused.reason)));
    }
    Ending before_offer(OfferIn& offered, std::optional<OfferIn>& offer) {
        offer = std::move(offered);
        return std::nullopt;
    }
    Ending before_offer(SocketEnded& ended, std::optional<OfferIn>&) {
        if (ended.error) return Unexpected(signaling_error(std::move(*ended.error)));
        return Outcome(false);
    }
    Ending before_offer(Stopped&, std::optional<OfferIn>&) { return Outcome(false); }
    // Candidates of either side, and any other kind: nothing to act on yet.
    Ending before_offer(auto&, std::optional<OfferIn>&) { return std::nullopt; }

    // The look at the connection, first when it is due, so a busy socket cannot hold the deadline off.
    asio::awaitable<Ending> on(StepDue&) {
        next_poll_ += GUEST_STATE_POLL_INTERVAL;
        const auto state = pc_->connection_state();
        if (state == PeerConnectionState::Failed || state == PeerConnectionState::Closed) co_return Outcome(false);
        if (state == PeerConnectionState::Connected) {
            co_await socket_->close_message();
            co_return Outcome(true);
        }
        if (runtime_.clock->now() >= deadline_) {
            co_await pc_->close();
            co_return Outcome(false);
        }
        co_return std::nullopt;
    }
    asio::awaitable<Ending> on(LocalCandidate& local) {
        const OutMsg out = std::move(local.message);
        // A failed send is dropped with the socket no longer read; later candidates are still sent.
        auto sending = send_out_msg(*socket_, out);
        const auto sent = co_await std::move(sending);
        if (!sent) socket_unread_ = true;
        co_return std::nullopt;
    }
    asio::awaitable<Ending> on(SignalReceived& received) {
        if (socket_unread_) co_return std::nullopt;
        auto handling = std::visit([this](auto& message) { return on_message(message); }, received.message);
        co_await std::move(handling);
        co_return std::nullopt;
    }
    asio::awaitable<Ending> on(SocketEnded&) {
        socket_unread_ = true;
        co_return std::nullopt;
    }
    asio::awaitable<Ending> on(Stopped&) { co_return Outcome(false); }

    // Remote candidates go to the peer of the offer, whatever ids the message carries.
    asio::awaitable<void> on_message(CandidateIn& remote) {
        auto adding = handshake_->add_candidate(remote_peer_, std::move(remote.candidate));
        auto added = co_await std::move(adding);
        if (!added) log::warn(SIGNALING_LOG_TARGET, "add remote candidate", {log::field("error", added.error().display())});
    }
    // A second offer, an error after the answer, and any other kind are ignored.
    asio::awaitable<void> on_message(auto&) { co_return; }

    WebRtcRuntime& runtime_;
    const GuestJoin& join_;
    std::shared_ptr<SignalingSocket> socket_;
    std::shared_ptr<RoomEvents> events_;
    std::string remote_peer_;
    std::shared_ptr<WebRtcSession> session_;
    std::optional<SessionHandshake> handshake_;  // once the offer has come
    std::shared_ptr<PeerConnection> pc_;
    async::Clock::time_point deadline_;
    async::Clock::time_point next_poll_;
    bool socket_unread_ = false;
};

}  // namespace

asio::awaitable<Expected<bool, AudioError>> run_guest_session(WebRtcRuntime& runtime, const GuestJoin& join) {
    auto url = guest_signaling_url(runtime.signaling.base, join.room_code, join.password_hash);
    if (!url) co_return Unexpected(std::move(url).error());
    auto request = make_signaling_request(*url);
    if (!request) co_return Unexpected(std::move(request).error());
    auto opened = co_await runtime.signaling.connector->connect(std::move(*request));
    if (!opened) co_return Unexpected(signaling_error(std::move(opened).error()));
    GuestSession session(runtime, join, std::move(*opened), co_await asio::this_coro::executor);
    co_return co_await session.run();
}

asio::awaitable<void> run_guest_join(WebRtcRuntime& runtime, GuestJoin join) {
    std::optional<AudioError> failure;
    for (int attempt = 1; attempt <= GUEST_JOIN_ATTEMPTS; ++attempt) {
        auto result = co_await run_guest_session(runtime, join);
        // Leaving the room ends the attempt at its wait: that is neither a failure nor a reason to try again.
        if (room_task_aborted(co_await asio::this_coro::cancellation_state)) co_return;
        if (!result) {
            failure = std::move(result).error();
            break;
        }
        if (*result) co_return;
        log::info(SIGNALING_LOG_TARGET, "join attempt failed, retrying", {log::field("attempt", std::uint64_t(attempt))});
    }
    if (!failure)
        failure = AudioError::stream("could not connect after " + std::to_string(GUEST_JOIN_ATTEMPTS) + " attempts");
    const std::string text = failure->display();
    log::error(COMMANDS_TARGET, "signaling guest: " + text);
    runtime.app.emit("audio://webrtc_error", nlohmann::ordered_json{{"nodeId", join.node_id}, {"error", text}});
}

}  // namespace tessel::rtc
