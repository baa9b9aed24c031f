// The guest session and join task (see guest_signaling.h).
#include "rtc/signaling/guest_signaling.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "rtc/session/handshake.h"
#include "rtc/session/session_registry.h"
#include "rtc/signaling/local_candidates.h"
#include "rtc/signaling/room_task.h"
#include "rtc/signaling/signaling_socket.h"
#include "rtc/signaling/signaling_url.h"
#include "rtc/stack/local_description.h"

namespace tessel::rtc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view TARGET = "qova_tessel_lib::audio::signaling";
constexpr std::string_view HANDSHAKE_TARGET = "qova_tessel_lib::audio::webrtc::handshake";
constexpr std::string_view COMMANDS_TARGET = "qova_tessel_lib::commands";

AudioError signaling_error(std::string text) { return AudioError::stream("signaling: " + std::move(text)); }

}  // namespace

std::string refusal_text(const std::optional<std::string>& reason) {
    if (reason == "no-host") return "room not found";
    if (reason == "password") return "wrong password";
    return "rejected by room";
}

asio::awaitable<Expected<bool, AudioError>> run_guest_session(WebRtcRuntime& runtime, const GuestJoin& join) {
    using Kind = web::WebSocketMessage::Kind;
    auto url = guest_signaling_url(runtime.signaling.base, join.room_code, join.password_hash);
    if (!url) co_return Unexpected(std::move(url).error());
    auto request = make_signaling_request(*url);
    if (!request) co_return Unexpected(std::move(request).error());
    auto opened = co_await runtime.signaling.connector->connect(std::move(*request));
    if (!opened) co_return Unexpected(signaling_error(std::move(opened).error()));
    auto socket = std::move(*opened);

    // Waiting for the offer; candidates before it are lost.
    std::string remote_peer;
    std::string offer_sdp;
    for (;;) {
        auto message = co_await socket->read();
        if (message.kind == Kind::Closed) co_return false;
        if (message.kind == Kind::Error) co_return Unexpected(signaling_error(message.error));
        auto in = parse_in_msg(message);
        if (!in) continue;
        if (const auto* refused = std::get_if<ErrorIn>(&*in))
            co_return Unexpected(signaling_error(refusal_text(refused->reason)));
        if (auto* offer = std::get_if<OfferIn>(&*in)) {
            remote_peer = std::move(offer->peer_id);
            offer_sdp = std::move(offer->sdp);
            break;
        }
    }
    // The host's id names our peer towards the page: it must have the form of a peer id like any remote id.
    if (!is_valid_peer_id(remote_peer)) co_return Unexpected(AudioError::stream("invalid peer id from the remote side"));

    log::info(HANDSHAKE_TARGET, "received trickle offer", {log::field("node", join.node_id), log::field("peer", remote_peer)});
    auto own_id = new_peer_id();
    if (!own_id) co_return Unexpected(std::move(own_id).error());
    auto session = runtime.sessions.get_or_create(join.node_id, join.opus_bitrate, join.opus_application);
    // Our candidates are taken from before the offer is applied, so that whatever the stack reports from then on is
    // trickled, wherever in the handshake it begins to gather.
    std::shared_ptr<LocalCandidateQueue> candidates;
    const auto executor = co_await asio::this_coro::executor;
    const std::function<void(PeerConnection&)> subscribe = [&](PeerConnection& connection) {
        candidates = subscribe_local_candidates(connection, executor);
    };
    const SessionHandshake handshake(runtime, session);
    auto creating = handshake.answering_peer(remote_peer, offer_sdp, subscribe);
    auto made = co_await std::move(creating);
    if (!made) co_return Unexpected(std::move(made).error());
    auto pc = std::move(*made);
    // Every failure from here on takes the peer away again instead of leaving it listed and open.
    auto fail = [&](AudioError error) -> asio::awaitable<Expected<bool, AudioError>> {
        co_await session->discard_peer(remote_peer, pc);
        co_return Unexpected(std::move(error));
    };
    auto answer = co_await pc->create_answer();
    if (!answer) co_return co_await fail(AudioError::stream("create answer: " + answer.error()));
    auto set = co_await pc->set_local_description(std::move(*answer));
    if (!set) co_return co_await fail(AudioError::stream("set local description: " + set.error()));
    auto sdp = co_await local_description_sdp(*pc);
    if (!sdp) co_return co_await fail(std::move(sdp).error());
    log::info(HANDSHAKE_TARGET, "trickle answer ready", {log::field("node", join.node_id), log::field("peer", remote_peer)});

    const OutMsg answer_msg = AnswerOut{*own_id, std::move(*sdp)};
    if (auto sent = co_await send_out_msg(*socket, answer_msg); !sent) co_return co_await fail(std::move(sent).error());

    auto& clock = *runtime.clock;
    const auto deadline = clock.now() + GUEST_CONNECT_DEADLINE;
    auto next_poll = clock.now();
    bool candidates_ended = false;
    bool socket_unread = false;
    for (;;) {
        // Tick first when it is due, so a busy socket cannot hold the deadline off.
        if (clock.now() >= next_poll) {
            next_poll += GUEST_STATE_POLL_INTERVAL;
            const auto state = pc->connection_state();
            if (state == PeerConnectionState::Failed || state == PeerConnectionState::Closed) co_return false;
            if (state == PeerConnectionState::Connected) {
                co_await socket->close_message();
                co_return true;
            }
            if (clock.now() >= deadline) {
                co_await pc->close();
                co_return false;
            }
            continue;
        }
        // Our candidates are waited for without being taken: a candidate taken by a wait that then loses the race
        // to the socket would be dropped with it, and never trickled.
        struct CandidateReady {};
        std::variant<std::monostate, CandidateReady, web::WebSocketMessage> event;
        if (!candidates_ended && !socket_unread) {
            auto racing = clock.sleep_until(next_poll) || candidates->ready() || socket->read();
            auto got = co_await std::move(racing);
            if (got.index() == 1) event.emplace<1>();
            else if (got.index() == 2) event.emplace<2>(std::move(std::get<2>(got)));
        } else if (!candidates_ended) {
            auto racing = clock.sleep_until(next_poll) || candidates->ready();
            auto got = co_await std::move(racing);
            if (got.index() == 1) event.emplace<1>();
        } else if (!socket_unread) {
            auto racing = clock.sleep_until(next_poll) || socket->read();
            auto got = co_await std::move(racing);
            if (got.index() == 1) event.emplace<2>(std::move(std::get<1>(got)));
        } else {
            co_await clock.sleep_until(next_poll);
        }
        if (event.index() == 1) {
            auto local = candidates->try_next();
            if (!local) {
                candidates_ended = candidates->finished();
                continue;
            }
            const OutMsg out = CandidateOut{std::nullopt, std::move(*local)};
            if (!co_await send_out_msg(*socket, out)) socket_unread = true;
        } else if (auto* message = std::get_if<2>(&event)) {
            if (message->kind == Kind::Closed || message->kind == Kind::Error) {
                socket_unread = true;
                continue;
            }
            auto in = parse_in_msg(*message);
            auto* remote = in ? std::get_if<CandidateIn>(&*in) : nullptr;
            if (!remote) continue;
            auto init = std::move(remote->candidate);
            auto added = co_await handshake.add_candidate(remote_peer, std::move(init));
            if (!added) log::warn(TARGET, "add remote candidate", {log::field("error", added.error().display())});
        }
    }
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
        log::info(TARGET, "join attempt failed, retrying", {log::field("attempt", std::uint64_t(attempt))});
    }
    if (!failure)
        failure = AudioError::stream("could not connect after " + std::to_string(GUEST_JOIN_ATTEMPTS) + " attempts");
    const std::string text = failure->display();
    log::error(COMMANDS_TARGET, "signaling guest: " + text);
    runtime.app.emit("audio://webrtc_error", nlohmann::ordered_json{{"nodeId", join.node_id}, {"error", text}});
}

}  // namespace tessel::rtc
