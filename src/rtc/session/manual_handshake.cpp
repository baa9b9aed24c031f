// The manual offer, answer and completion (see manual_handshake.h).
#include "rtc/session/manual_handshake.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "core/outside_text.h"
#include "rtc/log_targets.h"
#include "rtc/session/handshake.h"
#include "rtc/session/handshake_code.h"
#include "rtc/session/session_registry.h"
#include "rtc/signaling/room_task.h"
#include "rtc/stack/local_description.h"

namespace tessel::rtc {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;


void log_candidates(std::string_view message, const std::string& node_id, const std::string& peer,
                    std::string_view sdp) {
    // Checked before the fields are built, so summarize_candidates does not run over the whole SDP
    // for a line that would be dropped.
    if (!log::enabled(log::Level::Info, HANDSHAKE_LOG_TARGET)) return;
    log::info(HANDSHAKE_LOG_TARGET, message,
              {log::field("node", node_id), log::field("peer", peer), log::field("candidates", summarize_candidates(sdp))});
}

// Sets `description` as the local one and waits for the end of gathering (at most ICE_GATHERING_TIMEOUT); the SDP
// with every candidate gathered.
awaitable<Expected<std::string, AudioError>> gather_local(WebRtcRuntime& runtime, PeerConnection& connection,
                                                          SessionDescription description) {
    // Before the local description: the end of gathering follows it.
    auto gathered = gathering_complete_notifier(connection, runtime.executor);
    // The description is moved into the connection here, so the text returned at the end has to be
    // read back from the connection.
    auto set = co_await connection.set_local_description(std::move(description));
    if (!set) co_return Unexpected(AudioError::stream("set local description: " + set.error()));
    auto waiting = gathered->wait();
    auto sleeping = runtime.clock->sleep_for(ICE_GATHERING_TIMEOUT);
    // Neither awaitable starts before the co_await below. The operator runs both and cancels the
    // one still running when the other finishes; its result is a variant whose index tells which
    // came first, 0 for the end of gathering and 1 for the ten-second sleep.
    auto racing = std::move(waiting) || std::move(sleeping);
    const auto first = co_await std::move(racing);
    if (first.index() != 0) co_return Unexpected(AudioError::stream("ICE gathering timed out"));
    // Read only after gathering has ended: the description passed in was made before the
    // candidates were known.
    co_return co_await local_description_sdp(connection);
}

// One place among the node's pending offers while an offer is made; given back unless the offer became pending.
class OfferPlace {
public:
    // Keeps a plain reference, so the session must outlive the guard. In create_offer_code the
    // session pointer is declared first and therefore destroyed last.
    explicit OfferPlace(WebRtcSession& session) : session_(session) {}
    ~OfferPlace() {
        if (held_) session_.pending_offers.give_back_place();
    }
    OfferPlace(const OfferPlace&) = delete;
    OfferPlace& operator=(const OfferPlace&) = delete;

    // False when the node has no place left.
    bool take() {
        // A refused take leaves held_ false, so the destructor gives back nothing that was never
        // taken.
        held_ = session_.pending_offers.take_place(MAX_PENDING_OFFERS);
        return held_;
    }
    // The offer is pending under `key` until `expiry` ends it.
    void pend(const std::string& key, std::shared_ptr<RoomTask> expiry) {
        // From here the place belongs to the pending entry. Were held_ still true, the destructor
        // would give the same place back a second time and the node could exceed its limit.
        held_ = false;
        session_.pending_offers.pend(key, std::move(expiry));
    }

private:
    WebRtcSession& session_;
    bool held_ = false;
};

// Takes out an offer no answer completed within PENDING_OFFER_LIFETIME, with its peer and connection.
RoomTask::Body expire_offer(std::shared_ptr<WebRtcSession> session, std::string key,
                            std::weak_ptr<PeerConnection> connection, std::shared_ptr<async::Clock> clock) {
    // The session is held strongly for as long as the timer exists, the connection only weakly, so
    // that a waiting timer does not keep a finished connection open. The coroutine reads these
    // captures from the closure, which must therefore live as long as the coroutine runs.
    return [session = std::move(session), key = std::move(key), connection = std::move(connection),
            clock = std::move(clock)]() -> awaitable<void> {
        co_await clock->sleep_for(PENDING_OFFER_LIFETIME);
        // A wake-up in an aborted task is not an expiry, so the offer and its peer are left as
        // they are.
        if (room_task_aborted(co_await asio::this_coro::cancellation_state)) co_return;
        // Decides between an answer and the expiry: when the key is no longer pending, the offer
        // was settled in the meantime and its peer must stay.
        if (!session->pending_offers.forget(key)) co_return;
        // An empty lock means the connection is already gone and there is nothing to discard; the
        // expiry is still logged.
        if (auto held = connection.lock()) co_await session->discard_peer(key, std::move(held));
        log::info(HANDSHAKE_LOG_TARGET, "pending offer expired", {log::field("node", session->node_id), log::field("peer", key)});
    };
}

}  // namespace

awaitable<Expected<OfferCode, AudioError>> create_offer_code(WebRtcRuntime& runtime, const std::string& node_id,
                                                             std::uint32_t opus_bitrate, OpusApplication opus_application) {
    auto session = runtime.sessions.get_or_create_session(node_id, opus_bitrate, opus_application);
    // Has to come before take(), which checks the limit against the places still held at that
    // moment.
    co_await session->release_departed_offers();
    // Every return between a successful take() and pend() gives the place back through this guard,
    // including the failures of the peer, the offer, the gathering and the encoding.
    OfferPlace place(*session);
    if (!place.take())
        co_return Unexpected(AudioError::stream("too many pending offers for " + node_id + " (at most " +
                                                std::to_string(MAX_PENDING_OFFERS) +
                                                "): complete one with its answer code or wait until one expires"));
    // Once this succeeds the peer is in the session, so later failures must go through the discard
    // below instead of returning directly.
    auto host = co_await SessionHandshake(runtime, session).offering_peer(default_ice_servers());
    if (!host) co_return Unexpected(std::move(host).error());
    // The inner coroutine turns all remaining steps into one result, so a single branch cleans up
    // after any of them. Capturing by reference works because it is awaited on the spot, while
    // this frame and its locals stay alive.
    auto made = co_await [&]() -> awaitable<Expected<std::string, AudioError>> {
        auto offer = co_await host->connection->create_offer();
        if (!offer) co_return Unexpected(AudioError::stream("create offer: " + offer.error()));
        auto sdp = co_await gather_local(runtime, *host->connection, std::move(*offer));
        if (!sdp) co_return sdp;
        log_candidates("offer ready", node_id, host->connection_id, *sdp);
        // The connection id travels in front of the SDP; the answer repeats it, which is how
        // complete_answer_code finds this peer again.
        co_return encode_handshake_code(format_offer_text(host->connection_id, *sdp));
    }();
    // A pending offer nobody can complete is not left listed and open.
    if (!made) {
        co_await session->discard_peer(host->connection_id, host->connection);
        co_return Unexpected(std::move(made).error());
    }
    // The lifetime counts from here, after gathering, so a slow gathering takes nothing from the
    // ten minutes. The task is spawned before pend() lists the key, which works because its first
    // step is the long sleep.
    place.pend(host->connection_id, RoomTask::spawn(runtime.executor, expire_offer(session, host->connection_id,
                                                                               host->connection, runtime.clock)));
    co_return OfferCode{host->connection_id, std::move(*made)};
}

awaitable<Expected<AnswerCode, AudioError>> accept_offer_code(WebRtcRuntime& runtime, const std::string& node_id,
                                                              const std::string& offer_code, std::uint32_t opus_bitrate,
                                                              OpusApplication opus_application) {
    // The code is decoded, split and checked before any session is looked up or made, so a
    // malformed one leaves nothing behind.
    auto text = decode_handshake_code(offer_code);
    if (!text) co_return Unexpected(std::move(text).error());
    auto offer = parse_offer_text(*text);
    if (!offer) co_return Unexpected(std::move(offer).error());
    // The other side's connection id becomes a key of this session and a name towards the front-end.
    if (!is_valid_peer_id(offer->connection_id))
        co_return Unexpected(AudioError::stream("invalid peer id from the remote side"));
    log_candidates("received offer", node_id, offer->connection_id, offer->sdp);
    // Drawn before the peer is entered: if the random generator fails, there is no peer to take
    // out.
    auto guest_id = new_peer_id();
    if (!guest_id) co_return Unexpected(std::move(guest_id).error());

    auto session = runtime.sessions.get_or_create_session(node_id, opus_bitrate, opus_application);
    // The peer is entered under the offer's connection id, so both machines use the same key for
    // this connection.
    auto connection = co_await SessionHandshake(runtime, session).answering_peer(offer->connection_id, offer->sdp);
    if (!connection) co_return Unexpected(std::move(connection).error());
    // Same shape as in create_offer_code: one result, one place to clean up. This side takes no
    // place among the pending offers and starts no expiry timer.
    auto made = co_await [&]() -> awaitable<Expected<std::string, AudioError>> {
        auto answer = co_await (*connection)->create_answer();
        if (!answer) co_return Unexpected(AudioError::stream("create answer: " + answer.error()));
        auto sdp = co_await gather_local(runtime, **connection, std::move(*answer));
        if (!sdp) co_return sdp;
        log_candidates("answer ready", node_id, offer->connection_id, *sdp);
        // The offer's connection id goes first, followed by this side's own id, the order in which
        // parse_answer_text reads them.
        co_return encode_handshake_code(format_answer_text(offer->connection_id, *guest_id, *sdp));
    }();
    if (!made) {
        co_await session->discard_peer(offer->connection_id, *connection);
        co_return Unexpected(std::move(made).error());
    }
    co_return AnswerCode{std::move(*guest_id), std::move(*made)};
}

awaitable<Expected<void, AudioError>> complete_answer_code(WebRtcRuntime& runtime, const std::string& node_id,
                                                           const std::string& answer_code) {
    auto text = decode_handshake_code(answer_code);
    if (!text) co_return Unexpected(std::move(text).error());
    auto answer = parse_answer_text(*text);
    if (!answer) co_return Unexpected(std::move(answer).error());
    log_candidates("received answer", node_id, answer->connection_id, answer->sdp);
    // Only looked up, never created: an answer makes sense only for a node that already has a
    // session with an offer in it.
    auto session = runtime.sessions.find(node_id);
    if (!session) co_return Unexpected(AudioError::validation("no WebRTC session for " + outside_text(node_id)));
    auto completed = co_await SessionHandshake(runtime, session).apply_answer(answer->connection_id,
                                                                              answer->guest_peer_id, answer->sdp);
    // Settled only on success. After a failed answer the offer stays pending and its expiry timer
    // keeps running.
    if (completed) session->pending_offers.settle(answer->connection_id);
    co_return completed;
}

}  // namespace tessel::rtc
