// The speech session (see tts_session.h). The receive loop takes one event at a time from a bounded queue that the
// two socket readers and the three timers feed, so a busy media socket cannot starve the timers or the demand
// socket; every wait goes through the stream's clock.
#include "net/tts/tts_session.h"

#include <array>
#include <atomic>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/use_tuple.h"
#include "async/wakeup.h"
#include "net/tts/tts_audio_decode.h"
#include "net/tts/tts_control_frame.h"
#include "net/tts/tts_demand.h"
#include "net/tts/tts_ready_check.h"
#include "web/secure_web_socket.h"

namespace tessel::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

using async::use_tuple;

// Runs one speech session from ticket to end: it fetches a ticket, opens a media and a demand
// socket side by side, announces the demand, then handles queued events until one of them ends the
// session. Readers and timers only feed the queue; the receive loop alone decodes audio, changes
// the status and picks the result. An empty result is an end without error, such as no consumers
// left or no publisher in time. While fetching and connecting, the end of demand is raced against
// the wait; between the handshake messages and in the loop the consumer count is checked instead.
constexpr auto DEMAND_WATCH = 10ms;
constexpr auto CONNECT_LIMIT = 10s;
constexpr auto KEEPALIVE_PERIOD = 15s;
constexpr auto HOUSEKEEPING_PERIOD = 50ms;
constexpr auto METRICS_PERIOD = 10ms;
// Compared with whole seconds rounded down: after 9.99 s the count is still 9, so the wait ends at
// the first housekeeping tick handled at 10 s or later.
constexpr std::int64_t PUBLISHER_WAIT_SECONDS = 10;
constexpr std::int64_t PUBLISH_INTERVAL_SECONDS = 1;
// How long a close message may wait for the service's answer before its connection is cut.
constexpr auto CLOSE_GRACE = 1s;
// Events waiting for the receive loop; a full queue holds the readers and timers back.
constexpr std::size_t EVENT_QUEUE = 8;

using async::Wakeup;

// Media events carry each message of their socket, Demand events only the end of theirs; the three
// timer kinds come with an empty message.
enum class Source { Media, Demand, Keepalive, Housekeeping, Metrics };

struct SessionEvent {
    Source source = Source::Housekeeping;
    web::WebSocketMessage message;
};

using EventQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, SessionEvent)>;

// Spawns `make()`'s coroutine on `executor`, swallowing what it throws (a cancelled wait throws).
template <typename Make>
void spawn_quiet(const asio::any_io_executor& executor, Make make, asio::cancellation_slot slot = {}) {
    // `make` moves into the spawned closure and is called there, so the captures its coroutine
    // reads stay alive until it finishes.
    asio::co_spawn(
        executor,
        [make = std::move(make)]() mutable -> asio::awaitable<void> {
            try {
                auto running = make();
                co_await std::move(running);
            } catch (const std::exception&) {
            }
        },
        asio::bind_cancellation_slot(slot, asio::detached));
}

// Polls the consumer count, so the end of demand is noticed up to one 10 ms step late; with no
// consumers at the start it returns without sleeping.
asio::awaitable<void> wait_until_no_demand(std::shared_ptr<TtsStream> stream) {
    while (stream->consumers() > 0) {
        auto sleeping = stream->services->clock->sleep_for(DEMAND_WATCH);
        co_await std::move(sleeping);
    }
}

// The result of an operation left running on its own, so that the session can stop waiting for it at once.
template <typename T>
struct Pending {
    // Room for one signal lets the operation finish before anyone waits on `done` without the
    // signal being lost.
    explicit Pending(const asio::any_io_executor& executor) : done(executor, 1) {}
    std::optional<T> value;
    Wakeup done;
    asio::cancellation_signal cancel;
};

// The operation's result, or none when the demand ended first (the operation is then told to stop).
template <typename T>
asio::awaitable<std::optional<T>> unless_demand_ends(std::shared_ptr<TtsStream> stream, asio::awaitable<T> op) {
    auto executor = co_await asio::this_coro::executor;
    auto pending = std::make_shared<Pending<T>>(executor);
    // The operation is spawned rather than put into the race itself, because an `||` race returns
    // only when its losing side has finished too. A cancelled receive on `done` ends quickly; the
    // operation might not.
    spawn_quiet(
        executor,
        // The stream stays alive while the operation runs: it may use what the stream holds.
        [pending, stream, op = std::move(op)]() mutable -> asio::awaitable<void> {
            auto result = co_await std::move(op);
        // Stored before the signal is sent, since the waiter looks at `value` as soon as it wakes.
        // `pending` is shared, so a late result still has somewhere to go after the waiter has
        // left.
        pending->value.emplace(std::move(result));
            pending->done.try_send(boost::system::error_code{});
        },
        pending->cancel.slot());
    auto received = pending->done.async_receive(use_tuple);
    auto no_demand = wait_until_no_demand(stream);
    auto race = std::move(received) || std::move(no_demand);
    auto raced = co_await std::move(race);
    if (raced.index() == 1 || !pending->value) {
        pending->cancel.emit(asio::cancellation_type::terminal);
        co_return std::nullopt;
    }
    co_return std::move(pending->value);
}

// Opens one socket within the connect limit. None on success.
asio::awaitable<std::optional<TtsSessionError>> open_within_limit(std::shared_ptr<web::SecureWebSocket> socket,
                                                                  std::optional<web::WssAddress> address,
                                                                  std::optional<std::string> authorization,
                                                                  TtsSocket which, std::shared_ptr<TtsClock> clock) {
    // Reported as a failure without touching the network. For the demand socket this is the one
    // place where a bad URL is noticed; the caller checks the media URL beforehand.
    if (!address) co_return tts_connect_failed_error(which, "invalid WebSocket URL");
    auto executor = co_await asio::this_coro::executor;
    auto pending = std::make_shared<Pending<Expected<bool, std::string>>>(executor);
    // Socket, address and authorization are captured by value because the attempt can outlive this
    // function once the limit is reached.
    spawn_quiet(executor, [pending, socket, address = *address, authorization]() -> asio::awaitable<void> {
        auto opening = socket->open(address, authorization);
        auto opened = co_await std::move(opening);
        pending->value.emplace(std::move(opened));
        pending->done.try_send(boost::system::error_code{});
    });
    auto received = pending->done.async_receive(use_tuple);
    auto limit = clock->sleep_for(CONNECT_LIMIT);
    auto race = std::move(received) || std::move(limit);
    auto raced = co_await std::move(race);
    // At the limit the socket is dropped to cut the attempt short; a result arriving afterwards
    // lands in `pending` and is ignored.
    if (raced.index() == 1 || !pending->value) {
        socket->drop();
        co_return tts_connect_timeout_error(which);
    }
    // Two layers: the optional says whether the attempt finished, the Expected inside it whether
    // the socket opened.
    if (!*pending->value) co_return tts_connect_failed_error(which, pending->value->error());
    co_return std::nullopt;
}

// Reads one socket into the event queue until it ends. The demand socket only reports its end.
void start_reader(const asio::any_io_executor& executor, std::shared_ptr<web::SecureWebSocket> socket,
                  std::shared_ptr<EventQueue> events, Source source) {
    spawn_quiet(executor, [socket, events, source]() -> asio::awaitable<void> {
        for (;;) {
            auto reading = socket->read();
            auto message = co_await std::move(reading);
            const bool end = message.kind == web::WebSocketMessage::Kind::Closed ||
                             message.kind == web::WebSocketMessage::Kind::Error;
            // The demand socket's ordinary messages are read and discarded; without reading on,
            // its end would go unnoticed.
            if (source == Source::Demand && !end) continue;
            // Waits while the queue is full, so a slow receive loop stops this reader with one
            // message in hand instead of letting messages pile up in memory.
            auto sending = events->async_send(boost::system::error_code{}, SessionEvent{source, std::move(message)},
                                              use_tuple);
            auto [error] = co_await std::move(sending);
            // A closed queue fails the send, which ends the reader once its session is gone. An
            // end event is the last one a reader delivers.
            if (error || end) co_return;
        }
    });
}

// A periodic timer feeding the queue. Missed ticks come late one after another, or are skipped when `skip`.
// The signal that stops it lives as long as the timer.
void start_timer(const asio::any_io_executor& executor, std::shared_ptr<TtsClock> clock,
                 std::shared_ptr<EventQueue> events, Source source, TtsClock::duration period, bool skip,
                 std::shared_ptr<asio::cancellation_signal> stop) {
    auto slot = stop->slot();
    spawn_quiet(
        executor,
        [clock, events, source, period, skip, stop]() -> asio::awaitable<void> {
            // The first tick, due at once, is taken here: the first one delivered comes a period later.
            auto next = clock->now() + period;
            for (;;) {
                auto sleeping = clock->sleep_until(next);
                co_await std::move(sleeping);
                auto sending = events->async_send(boost::system::error_code{}, SessionEvent{source, {}}, use_tuple);
                auto [error] = co_await std::move(sending);
                if (error) co_return;
                // The next tick is counted from the planned time, not from now, so delays do not
                // add up. With a 50 ms period and a first send held until 180 ms, the ticks due at
                // 100 and 150 follow at once and the next waits for 200.
                next += period;
                if (skip) {
                    const auto now = clock->now();
                    // With a 10 ms period, a tick due at 10 whose send finishes at 35 would next
                    // be due at 20; that is past, so the next one is set to 45 and the missed ones
                    // are gone.
                    if (next <= now) next = now + period;
                }
            }
        },
        slot);
}

// Sends a close message without waiting for the answer; the connection is cut after a grace period at the latest.
void close_politely(const asio::any_io_executor& executor, std::shared_ptr<web::SecureWebSocket> socket) {
    // Both coroutines hold the socket themselves, so it outlives the session that hands it over.
    // The drop comes after the grace period whether or not the close has finished.
    spawn_quiet(executor, [socket]() -> asio::awaitable<void> {
        auto closing = socket->close_message();
        co_await std::move(closing);
    });
    spawn_quiet(executor, [socket]() -> asio::awaitable<void> {
        // An asio timer, not the stream's clock: the grace lasts a real second even when that
        // clock is stepped by hand.
        asio::steady_timer grace(co_await asio::this_coro::executor, CLOSE_GRACE);
        auto waiting = grace.async_wait(use_tuple);
        co_await std::move(waiting);
        socket->drop();
    });
}

// A frame without a provider falls back to the ticket's, not to the one named by an earlier frame.
std::optional<std::string> provider_of(const ControlFrame& frame, const TtsStreamTicket& ticket) {
    return frame.provider ? frame.provider : ticket.provider;
}

// A view without a copy, valid only as long as `data` is. Unsigned bytes matter to the decoder,
// which builds samples from values 0 to 255.
std::span<const std::uint8_t> bytes_of(const std::string& data) {
    return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

// Everything a session owns; dropping it stops the timers and closes the queue.
struct Session {
    explicit Session(const asio::any_io_executor& executor) : events(std::make_shared<EventQueue>(executor, EVENT_QUEUE)) {
        // Made up front so that the destructor can emit on all three even when the session ends
        // before its timers start.
        for (auto& signal : timers) signal = std::make_shared<asio::cancellation_signal>();
    }
    ~Session() {
        for (auto& signal : timers) signal->emit(asio::cancellation_type::terminal);
        // Closing the queue fails the sends of readers and timers still blocked on it, so they
        // leave their loops. They share ownership of the queue, so it is not destroyed under them.
        events->close();
        // The socket is null when the session ended before it was made.
        if (media && !keep_media) media->drop();
        if (demand && !keep_demand) demand->drop();
    }
    std::shared_ptr<EventQueue> events;
    std::array<std::shared_ptr<asio::cancellation_signal>, 3> timers;
    std::shared_ptr<web::SecureWebSocket> media;
    std::shared_ptr<web::SecureWebSocket> demand;
    bool keep_media = false;  // handed to close_politely
    bool keep_demand = false;
};

// Handles events until one of them gives a result. Both sockets must be open already. `session`
// and `ticket` are references, so the caller has to keep them alive until this coroutine has
// finished.
asio::awaitable<std::optional<TtsSessionError>> receive(std::shared_ptr<TtsStream> stream, Session& session,
                                                        const TtsStreamTicket& ticket) {
    auto executor = co_await asio::this_coro::executor;
    auto clock = stream->services->clock;
    start_reader(executor, session.media, session.events, Source::Media);
    start_reader(executor, session.demand, session.events, Source::Demand);
    start_timer(executor, clock, session.events, Source::Keepalive, KEEPALIVE_PERIOD, false, session.timers[0]);
    start_timer(executor, clock, session.events, Source::Housekeeping, HOUSEKEEPING_PERIOD, false,
                session.timers[1]);
    start_timer(executor, clock, session.events, Source::Metrics, METRICS_PERIOD, true, session.timers[2]);

    TtsPcmDecoder decoder;
    // `wait_since` is set exactly while audio is not accepted: the two change together on each
    // ready or reset frame. Each frame that blocks audio restarts the publisher wait from that
    // moment.
    bool audio_accepted = false;
    std::optional<TtsClock::time_point> wait_since = clock->now();
    // When the first non-empty audio message since the last block was handled; it feeds the
    // metrics and is cleared with them.
    std::optional<TtsClock::time_point> first_media_at;
    auto last_publish = clock->now();
    set_tts_status(stream->status, TTS_STATE_CONNECTING, ticket.provider, "Waiting for live translated audio.");

    for (;;) {
        auto receiving = session.events->async_receive(use_tuple);
        auto [error, event] = co_await std::move(receiving);
        if (error) co_return TtsSessionError{"TTS connection error: " + error.message(), true};
        // One time reading serves the whole event. It is taken when the event is handled, so time
        // spent in the queue counts.
        const auto now = clock->now();
        switch (event.source) {
        case Source::Media: {
            auto& message = event.message;
            switch (message.kind) {
            case web::WebSocketMessage::Kind::Closed:
                co_return TtsSessionError{"TTS connection closed.", true};
            case web::WebSocketMessage::Kind::Error:
                if (message.pong_failed) co_return TtsSessionError{"TTS keepalive failed: " + message.error, true};
                co_return TtsSessionError{"TTS connection error: " + message.error, true};
            case web::WebSocketMessage::Kind::Binary: {
                // Discarded before decoding, so blocked audio leaves no odd byte behind in the
                // decoder.
                if (!audio_accepted) break;
                if (!first_media_at && !message.data.empty()) first_media_at = now;
                const auto samples = decode_pcm_s16le(decoder, bytes_of(message.data));
                // A message can be too short for a sample: a single byte with nothing carried is
                // kept for the next message, and nothing is pushed.
                if (!samples.empty()) stream->registry->push_stream_samples_by_key("0", samples);
                break;
            }
            case web::WebSocketMessage::Kind::Text: {
                auto frame = read_control_frame(message.data);
                if (!frame) co_return tts_invalid_control_frame_error();
                if (frame->op == TTS_OP_READY) {
                    // The format is checked before anything changes, so a frame that does not
                    // match ends the session with the decoder and the status untouched.
                    auto check = check_tts_ready_format(*frame, stream->event_id, stream->language);
                    if (!check) co_return check.error();
                    // A byte carried over from earlier audio would pair with the first byte of the
                    // new audio and shift all the samples after it by one byte.
                    decoder.clear();
                    if (frame->publisher_ready.value_or(true)) {
                        // The producer is not renewed here, so a repeated ready frame in
                        // mid-stream leaves audio that is already queued to play on.
                        audio_accepted = true;
                        wait_since.reset();
                        set_tts_status(stream->status, TTS_STATE_STREAMING, provider_of(*frame, ticket), std::nullopt);
                    } else {
                        // The publisher is not there yet: audio is blocked, queued samples are
                        // discarded and the metrics start afresh, so nothing from before the gap
                        // is played or measured after it.
                        audio_accepted = false;
                        wait_since = now;
                        first_media_at.reset();
                        renew_stream_producer(*stream->registry, "0");
                        reset_tts_output_metrics(stream->status);
                        set_tts_status(stream->status, TTS_STATE_CONNECTING, provider_of(*frame, ticket),
                                           "Waiting for the event's TTS publisher.");
                    }
                } else if (frame->op == TTS_OP_RESET) {
                    audio_accepted = false;
                    wait_since = now;
                    first_media_at.reset();
                    decoder.clear();
                    renew_stream_producer(*stream->registry, "0");
                    reset_tts_output_metrics(stream->status);
                    set_tts_status(stream->status, TTS_STATE_CONNECTING, provider_of(*frame, ticket),
                                       frame->message ? frame->message : frame->reason);
                    // Checked last, so the queue is already emptied and the status already shows
                    // the message or reason when the session ends. After any other reason the
                    // session stays and waits for a new ready frame.
                    if (frame->reason == TTS_REASON_PUBLISHER_DISCONNECTED) co_return std::nullopt;
                } else if (frame->op == TTS_OP_ERROR) {
                    co_return tts_error_frame_error(*frame);
                }
                break;
            }
            }
            break;
        }
        case Source::Demand:
            // The demand reader queues only the end of its socket, so each path here ends the
            // session.
            if (event.message.kind == web::WebSocketMessage::Kind::Closed)
                co_return TtsSessionError{"TTS demand connection closed.", true};
            if (event.message.pong_failed)
                co_return TtsSessionError{"TTS demand keepalive failed: " + event.message.error, true};
            co_return TtsSessionError{"TTS demand connection error: " + event.message.error, true};
        case Source::Keepalive: {
            // The pings are awaited inside the loop, so other events stay queued until both are
            // done. Media goes first; if its ping fails, the demand socket is not pinged.
            auto pinging_media = session.media->ping();
            auto media_ping = co_await std::move(pinging_media);
            if (!media_ping) co_return TtsSessionError{"TTS keepalive failed: " + media_ping.error(), true};
            auto pinging_demand = session.demand->ping();
            auto demand_ping = co_await std::move(pinging_demand);
            if (!demand_ping) co_return TtsSessionError{"TTS demand keepalive failed: " + demand_ping.error(), true};
            break;
        }
        case Source::Housekeeping:
            if (stream->consumers() == 0) {
                // Set before the hand-over because returning destroys the session, whose
                // destructor would otherwise drop both sockets before their close messages had a
                // chance to go out.
                session.keep_media = session.keep_demand = true;
                close_politely(executor, session.media);
                close_politely(executor, session.demand);
                co_return std::nullopt;
            }
            // An absent publisher is an end without error. During streaming `wait_since` is empty,
            // so a pause in the audio after a ready frame does not end the session here.
            if (wait_since && whole_seconds_between(*wait_since, now) >= PUBLISHER_WAIT_SECONDS) co_return std::nullopt;
            break;
        case Source::Metrics: {
            // The metrics are updated on each tick, but the status is published only when they
            // changed or a second has passed since the last publication from this branch.
            const bool changed = update_tts_output_metrics(stream->status, first_media_at, now);
            if (changed || whole_seconds_between(last_publish, now) >= PUBLISH_INTERVAL_SECONDS) {
                publish_tts_status(stream->status);
                last_publish = now;
            }
            break;
        }
        }
    }
}

}  // namespace

// Takes the stream by value, so it stays alive for the whole session. Each step below returns
// early on failure or lost demand; from step 3 on, the Session destructor cleans up on whichever
// path is taken.
asio::awaitable<std::optional<TtsSessionError>> run_tts_session(std::shared_ptr<TtsStream> stream) {
    auto executor = co_await asio::this_coro::executor;

    // 1. Ticket, unless the demand ends first.
    auto request = stream->tickets(stream->event_id, stream->language);
    auto racing = unless_demand_ends(stream, std::move(request));
    auto ticket_result = co_await std::move(racing);
    // An empty outer optional means that the demand ended while waiting; the Expected inside it
    // holds the ticket or the request's own failure.
    if (!ticket_result) co_return std::nullopt;
    if (!*ticket_result) co_return ticket_result->error();
    const TtsStreamTicket ticket = std::move(*ticket_result).value();

    // 2. The media socket's opening request.
    const auto media_address = web::parse_wss_url(ticket.ws_url);
    // Checked before any socket is made, so a ticket with an unusable media URL costs no
    // connection.
    if (!media_address) co_return TtsSessionError{"The TTS WebSocket URL is invalid.", false};
    auto authorization = tts_media_authorization(ticket.ticket);
    if (!authorization) co_return authorization.error();

    // 3. Both sockets at once, each within its limit, unless the demand ends first.
    Session session(executor);
    const web::TlsPolicy policy{stream->services->transport.extra_ca_file};
    auto media = web::SecureWebSocket::make(executor, policy, TTS_MAX_MESSAGE_BYTES);
    if (!media) co_return tts_connect_failed_error(TtsSocket::Media, media.error());
    auto demand = web::SecureWebSocket::make(executor, policy, TTS_MAX_MESSAGE_BYTES);
    if (!demand) co_return tts_connect_failed_error(TtsSocket::Demand, demand.error());
    // From here on the session owns both sockets, and each early return below drops them through
    // its destructor.
    session.media = *media;
    session.demand = *demand;
    // `&&` waits for both openings. Failures come back as values, not exceptions, so one failing
    // does not cancel the other, and the result may have to wait for the slower one, up to its
    // connect limit.
    auto opening = open_within_limit(session.media, media_address, *authorization, TtsSocket::Media,
                                     stream->services->clock) &&
                   open_within_limit(session.demand, web::parse_wss_url(ticket.demand_ws_url), std::nullopt,
                                     TtsSocket::Demand, stream->services->clock);
    auto no_demand = wait_until_no_demand(stream);
    auto race = std::move(opening) || std::move(no_demand);
    auto connected = co_await std::move(race);
    // Leaving here destroys the session, which drops sockets that may still be opening.
    if (connected.index() == 1) co_return std::nullopt;
    auto [media_failure, demand_failure] = std::get<0>(std::move(connected));
    // When both openings fail, only the media failure is reported.
    if (media_failure) co_return media_failure;
    if (demand_failure) co_return demand_failure;

    // 4. The demand handshake.
    const auto messages = build_tts_demand_messages(ticket.demand_event_id, ticket.demand_client_id, stream->language,
                                                    ticket.demand_ticket);
    // The sends are not raced against the demand, so the count is checked around each one; if the
    // consumers leave during the hello, the announcement is not sent.
    if (stream->consumers() == 0) co_return std::nullopt;
    auto sending_hello = session.demand->send_text(messages.hello);
    auto hello = co_await std::move(sending_hello);
    if (!hello) co_return TtsSessionError{"TTS demand handshake failed: " + hello.error(), true};
    if (stream->consumers() == 0) co_return std::nullopt;
    auto announcing = session.demand->send_text(messages.announcement);
    auto announced = co_await std::move(announcing);
    if (!announced) co_return TtsSessionError{"TTS demand announcement failed: " + announced.error(), true};
    if (stream->consumers() == 0) co_return std::nullopt;

    // 5-7. The receive loop; leaving it drops both sockets.
    auto receiving = receive(stream, session, ticket);
    // Awaited here rather than returned unstarted: `session` and `ticket` live in this frame, and
    // the loop refers to both.
    co_return co_await std::move(receiving);
}

}  // namespace tessel::net
