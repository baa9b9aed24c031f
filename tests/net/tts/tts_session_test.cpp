// The speech client against a scripted service on 127.0.0.1 (TLS with a test CA): acquisition and sharing of
// streams, the session's handshake, audio, control frames and failures, and the supervisor's back-off and idle stop,
// all timed by a clock the tests step.
#include <array>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "streams/stream_source.h"
#include "net/tts/fake_tts_service.h"
#include "support/manual_clock.h"
#include "net/tts/tts_runtime.h"
#include "net/tts/tts_supervisor.h"
#include "net/tts/tts_ticket_check.h"
#include "support/eventually.h"
#include "support/recording_emitter.h"
#include "web/secure_web_socket.h"

namespace tessel::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeTtsScript;
namespace step = test::fake_tts;

// The provider differs from the "ticket-voice" of the ticket, so a status shows which of the two
// it was taken from.
const std::string READY = R"({"op":"tts.ready","provider":"voice-co","sampleRate":24000,"channels":1})";

// Ticket answers handed out in order; after the queue is empty every request gets the service's ticket. A request
// may also hang until the session gives up on it.
class TicketDesk {
public:
    // Keeps a reference, so the service must outlive the desk; the fixture declares the service
    // first for that reason.
    explicit TicketDesk(const test::FakeTtsService& service) : service_(service) {}

    // Built anew for each request. The demand event id differs from the event id, so a test can
    // tell which one was sent, and the language is deliberately not in the normalised form "en-us"
    // that the stream uses.
    TtsStreamTicket ticket() const {
        TtsStreamTicket t;
        const std::string pad = padded_.load() ? "  " : "";
        t.ws_url = pad + service_.media_url() + pad;
        t.ticket = "media-token";
        t.demand_ws_url = pad + service_.demand_url() + pad;
        t.demand_event_id = "demand-ev";
        t.demand_ticket = "demand-token";
        t.demand_client_id = "client-7";
        t.event_id = "ev-1";
        t.language = "en-US";
        t.provider = "ticket-voice";
        t.format = {"pcm_s16le", 24000, 1};
        return t;
    }

    // Each queued error answers one request, in the order added. The lock is needed because tests
    // add errors while the io threads take them.
    void fail_next(TtsSessionError error) {
        std::lock_guard lock(mutex_);
        failures_.push_back(std::move(error));
    }
    // A flag and not a count: two calls before the next request still make just one request hang.
    void hang_next() { hang_.store(true); }
    // Addresses with spaces around them, which the ticket check passes.
    void pad_addresses() { padded_.store(true); }
    int requests() const { return requests_.load(); }

    // The returned lambda is itself the coroutine and reaches the desk through its closure, so
    // both the desk and the stored function must stay alive until a request has ended. The
    // arguments are taken by value so that they live in the coroutine's own frame.
    TtsTicketSource source() {
        return [this](std::string event_id, std::string language)
                   -> asio::awaitable<Expected<TtsStreamTicket, TtsSessionError>> {
            // Counted before the request can hang, so a test that sees the count rise knows a
            // request is under way.
            ++requests_;
            last_event_ = event_id;
            last_language_ = language;
            // exchange() clears the flag in the same step, so one request hangs and later ones are
            // answered.
            if (hang_.exchange(false)) {
                // Nothing is ever sent on this channel, so the wait ends by cancellation. The
                // error code in the signature then turns into an exception, and a cancelled
                // request does not go on to answer with a ticket.
                asio::experimental::concurrent_channel<void(boost::system::error_code)> never(
                    co_await asio::this_coro::executor, 1);
                auto waiting = never.async_receive(asio::use_awaitable);
                // An awaitable can be moved but not copied, and the operation starts when it is
                // awaited.
                co_await std::move(waiting);
            }
            {
                // The lock is confined to a block without a co_await: the coroutine could resume
                // on the other io thread, and a mutex has to be unlocked by the thread that locked
                // it.
                std::lock_guard lock(mutex_);
                if (!failures_.empty()) {
                    auto error = failures_.front();
                    failures_.pop_front();
                    co_return Unexpected(std::move(error));
                }
            }
            co_return ticket();
        };
    }

    // Plain strings without a lock, written by an io thread. The handshake test reads them after
    // the session has reached streaming, when the request that wrote them is long finished.
    std::string last_event_, last_language_;

private:
    const test::FakeTtsService& service_;
    std::mutex mutex_;
    std::deque<TtsSessionError> failures_;
    // Atomic because the tests set these values on their own thread while the io threads read
    // them.
    std::atomic<bool> hang_{false};
    std::atomic<bool> padded_{false};
    std::atomic<int> requests_{0};
};

class TtsSessionTest : public ::testing::Test {
protected:
    // Made once for the whole suite and shared by its tests through the static pointer.
    static void SetUpTestSuite() { certificates_ = new test::TestCertificates(); }
    static void TearDownTestSuite() {
        delete certificates_;
        certificates_ = nullptr;
    }

    TtsSessionTest() : service_(*certificates_), desk_(service_) {
        log::set_console(false);
        // The threads start in the constructor's body, when every member already exists, among
        // them the work guard that keeps run() from returning while there is nothing to do. With
        // two threads, handlers of the client can truly run at the same time.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~TtsSessionTest() override {
        // The consumer goes first, then the stream, then the runtime, all while the io threads
        // still run.
        source_.reset();
        stream_.reset();
        runtime_.reset();
        work_.reset();
        // Dropping the work guard is not enough: a supervisor may still be asleep on a clock that
        // nobody steps any more, and run() would wait for it. stop() makes it return with
        // operations pending.
        io_.stop();
        // After the joins no handler can be running, so the remaining members can be taken down.
        for (auto& t : threads_) t.join();
        // The clock's pending sleeps hold channels of io_'s channel service: they go before io_ does.
        clock_.reset();
    }

    // An ASSERT that fails in this helper returns from the helper alone, not from the test that
    // called it.
    void make_runtime(bool trust_test_ca = true) {
        TtsRuntimeOptions options;
        options.clock = clock_;
        // Without this file the client does not know the test CA, and the TLS handshake with the
        // service fails.
        if (trust_test_ca) options.transport.extra_ca_file = certificates_->ca_file;
        // 5000 of 10000 is the middle of the back-off window, which gives exactly the base delay,
        // for example 100 ms at attempt 0. With draws_ filled, its values are used in turn and
        // start over at the end.
        options.draw = [this] { return draws_.empty() ? 5000u : draws_[draw_calls_++ % draws_.size()]; };
        runtime_ = std::make_unique<TtsRuntime>(io_.get_executor(), std::move(options));
        ASSERT_TRUE(runtime_->init_tts_runtime(AppHandle(events_), desk_.source()));
    }

    // A stream for ev-1/en-us with one consumer, its supervisor started.
    void start(bool trust_test_ca = true) {
        make_runtime(trust_test_ca);
        auto stream = runtime_->acquire_tts_stream("ev-1", "en-US");
        ASSERT_TRUE(stream);
        stream_ = *stream;
        // The attached source is what makes the stream demanded, so it has to exist before the
        // supervisor starts looking for demand.
        source_.emplace(stream_->registry->attach_stream_source(24000, false));
        ensure_tts_supervisor(stream_);
    }

    // Returns a snapshot in order of arrival. Events may be added right after it, so the tests
    // call it again inside their waits. The list also covers earlier runtimes of the same test, as
    // the emitter is shared.
    std::vector<nlohmann::json> statuses() const {
        std::vector<nlohmann::json> out;
        for (const auto& e : events_->named("audio://tts_status")) out.push_back(e.payload);
        return out;
    }
    // Waits for a status event with this state (and message, when given) after the first `skip` events.
    bool saw_status(const std::string& state, std::optional<std::string> message = std::nullopt, std::size_t skip = 0) {
        // Polls the recorded list instead of the stream's current status, so a state that has
        // already been replaced by another is still found.
        return test::eventually([&] {
            auto all = statuses();
            for (std::size_t i = skip; i < all.size(); ++i)
                if (all[i]["state"] == state && (!message || all[i]["message"] == *message)) return true;
            return false;
        });
    }
    std::size_t count_status(const std::string& state) const {
        std::size_t n = 0;
        // The comparison counts as 1 or 0 in the sum.
        for (const auto& s : statuses()) n += s["state"] == state;
        return n;
    }
    // Waits until the only sleeper left is one due at `deadline`.
    bool sleeping_until(TtsClock::time_point deadline) {
        // The test must see the sleeper before it steps the clock; a step taken earlier would pass
        // before the sleep was asked for, and that sleep would then count from the later time.
        // Demanding a single sleeper suits the pauses between sessions, when the timers of a
        // session are gone.
        return test::eventually([&] { return clock_->sleepers() == 1 && clock_->next_deadline() == deadline; });
    }
    // Waits until some sleeper is due at `deadline`.
    bool sleeping_until_any(TtsClock::time_point deadline) {
        // For use while a session is running, which has several timers asleep at once.
        return test::eventually([&] { return clock_->has_sleeper_at(deadline); });
    }
    // A lane that does not exist yet reads as empty, so this can be polled before the first audio
    // arrives.
    std::size_t lane_level() { return source_->lane_level("0").value_or(0); }

    static test::TestCertificates* certificates_;
    test::FakeTtsService service_;
    TicketDesk desk_;
    // Shared with the runtime, which gets it through its options, so client and test read the same
    // time. Nothing but a test's advance() moves it.
    std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
    std::shared_ptr<test::RecordingEmitter> events_ = std::make_shared<test::RecordingEmitter>();
    std::vector<std::uint32_t> draws_;  // the back-off draws in turn; empty: always the middle
    // Atomic because the draw function is called by the client's supervisor, on the io threads.
    std::atomic<std::size_t> draw_calls_{0};
    asio::io_context io_;
    // Optional so that the destructor can end the guard early, before it joins the threads.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
    std::vector<std::thread> threads_;
    std::unique_ptr<TtsRuntime> runtime_;
    std::shared_ptr<TtsStream> stream_;
    std::optional<StreamSource> source_;
};

test::TestCertificates* TtsSessionTest::certificates_ = nullptr;

TEST(TtsWebSocketAddress, WssUrlsBecomeHostPortAndTarget) {
    struct Case {
        std::string url;
        std::optional<std::array<std::string, 3>> parts;  // host, port, target
    };
    // The scheme matches in either letter case, while the host keeps its own. Brackets around an
    // IPv6 address, user data and the fragment are left out, a missing port becomes 443 and a
    // missing path "/". Port 99999 is refused because it is above 65535.
    const std::vector<Case> cases{
        {"wss://tts.example/media?t=1", std::array<std::string, 3>{"tts.example", "443", "/media?t=1"}},
        {"WSS://Tts.Example:8443", std::array<std::string, 3>{"Tts.Example", "8443", "/"}},
        {"wss://[::1]:9000/x", std::array<std::string, 3>{"::1", "9000", "/x"}},
        {"wss://user:pw@tts.example/x", std::array<std::string, 3>{"tts.example", "443", "/x"}},
        {"wss://tts.example?x=1", std::array<std::string, 3>{"tts.example", "443", "/?x=1"}},
        {"wss://tts.example/p#part", std::array<std::string, 3>{"tts.example", "443", "/p"}},
        // What the ticket check passes, the socket opens: surrounding spaces and controls, an empty port, a space
        // inside the path (escaped as a browser does).
        {" wss://tts.example/media ", std::array<std::string, 3>{"tts.example", "443", "/media"}},
        {"\twss://tts.example:8443/x\n", std::array<std::string, 3>{"tts.example", "8443", "/x"}},
        {"wss://tts.example:/media", std::array<std::string, 3>{"tts.example", "443", "/media"}},
        {"wss://tts.example/a b", std::array<std::string, 3>{"tts.example", "443", "/a%20b"}},
        {"ws://tts.example/", std::nullopt},
        {"https://tts.example/", std::nullopt},
        {"wss://", std::nullopt},
        {"wss://tts.example:99999/", std::nullopt},
        {"wss://tts.example:8a/", std::nullopt},
        {"wss://[::1/", std::nullopt},
        {"tts.example/media", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto address = web::parse_wss_url(c.url);
        // Compares presence first. With both sides known to agree, the lines below may open
        // c.parts whenever the address exists.
        ASSERT_EQ(address.has_value(), c.parts.has_value());
        if (!address) continue;
        EXPECT_EQ(address->host, (*c.parts)[0]);
        EXPECT_EQ(address->port, (*c.parts)[1]);
        EXPECT_EQ(address->target, (*c.parts)[2]);
    }
}

TEST_F(TtsSessionTest, AcquisitionSharesOneStreamPerTrimmedEventAndNormalisedLanguage) {
    // A runtime that was never initialised refuses an acquisition with an error, but a status
    // query merely finds nothing.
    TtsRuntimeOptions bare_options;
    bare_options.clock = clock_;
    TtsRuntime bare(io_.get_executor(), bare_options);
    auto early = bare.acquire_tts_stream("ev-1", "en");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().display(), "audio stream error: TTS runtime is not initialized.");
    EXPECT_FALSE(bare.find_tts_status("ev-1", "en"));

    make_runtime();
    // The second call is refused even though its handle is an empty one, and the runtime goes on
    // working with the first call's settings, as the rest of the test shows.
    auto second_init = runtime_->init_tts_runtime(AppHandle(), desk_.source());
    ASSERT_FALSE(second_init);
    EXPECT_EQ(second_init.error(), "TTS runtime was already initialized");

    struct Refused {
        std::string event, language, text;
    };
    // Blank text counts as a missing event. The last entry has both values wrong and gets the
    // event's message, so the event is checked before the language.
    for (const auto& c : {Refused{"   ", "en", "invalid graph: TTS event is missing."},
                          Refused{"ev-1", "und", "invalid graph: TTS language is invalid."},
                          Refused{"", "und", "invalid graph: TTS event is missing."}}) {
        SCOPED_TRACE(c.event + "/" + c.language);
        auto refused = runtime_->acquire_tts_stream(c.event, c.language);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), c.text);
    }

    // " ev-1 " trims to "ev-1", and "EN_us" and "en-US" both normalise to "en-us", so the two
    // calls share one key. "de" makes another.
    auto a = runtime_->acquire_tts_stream(" ev-1 ", "EN_us");
    auto b = runtime_->acquire_tts_stream("ev-1", "en-US");
    auto other_language = runtime_->acquire_tts_stream("ev-1", "de");
    ASSERT_TRUE(a && b && other_language);
    // The pointers are compared, not the contents: sharing means the very same stream object.
    EXPECT_EQ(a->get(), b->get());
    EXPECT_NE(a->get(), other_language->get());
    EXPECT_EQ((*a)->event_id, "ev-1");
    EXPECT_EQ((*a)->language, "en-us");

    // A query is trimmed and normalised like an acquisition, the tab included, so callers need not
    // know the stored key.
    auto status = runtime_->find_tts_status("  ev-1\t", "EN-US");
    ASSERT_TRUE(status);
    // The text is compared as a whole, so the order of the keys counts, and empty fields are
    // written as null instead of being left out.
    EXPECT_EQ(tts_stream_status_json(*status).dump(),
              R"({"eventId":"ev-1","language":"en-us","state":"idle","provider":null,"message":null,)"
              R"("firstMediaToSourceDspMs":null,"latestOutputJitterDepthMs":0,"latestOutputJitterTargetMs":0,)"
              R"("aggregateOutputUnderruns":0})");

    // Without a supervisor the last holder's drop releases the stream; the next acquisition starts afresh.
    std::weak_ptr<TtsStream> gone = *a;
    // Marks the old stream with an error, so that the "idle" found at the end can come from
    // nothing but a new stream.
    set_tts_status((*a)->status, TTS_STATE_ERROR, std::nullopt, "old");
    // Overwriting the two results releases the shared pointers they held. The weak pointer then
    // shows that neither the runtime nor anything else still owns the stream.
    a = Unexpected(AudioError::stream("x"));
    b = Unexpected(AudioError::stream("x"));
    EXPECT_TRUE(gone.expired());
    EXPECT_FALSE(runtime_->find_tts_status("ev-1", "en-us"));
    auto again = runtime_->acquire_tts_stream("ev-1", "en-us");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->status.snapshot().state, "idle");
}

// No demand script is queued, so the demand connection runs the default one and just records what
// it is sent.
TEST_F(TtsSessionTest, HandshakeSendsTheBearerOnTheMediaSocketAndTheDemandMessagesExactly) {
    service_.add_media_script({step::SendText{READY}});
    start();
    ASSERT_TRUE(saw_status("streaming"));
    // Waited for separately because the demand socket is a connection of its own: reaching
    // "streaming" says nothing about whether the service has already recorded both of its
    // messages.
    ASSERT_TRUE(test::eventually([&] { return !service_.demand().empty() && service_.demand()[0].texts.size() == 2; }));
    const auto media = service_.media();
    const auto demand = service_.demand();
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0].target, "/media?stream=1");
    EXPECT_EQ(media[0].authorization, "Bearer media-token");
    // The demand socket carries no bearer value; its ticket travels inside the second message
    // instead.
    EXPECT_EQ(demand[0].authorization, "");
    // The event id here is the ticket's "demand-ev", not the stream's "ev-1". The next message
    // likewise uses the stream's "en-us" and not the ticket's "en-US".
    EXPECT_EQ(demand[0].texts[0],
              R"({"clientId":"client-7","clientType":"tts_tessel","countsAsViewer":false,"eventId":"demand-ev",)"
              R"("lastSeq":0,"op":"hello"})");
    EXPECT_EQ(demand[0].texts[1],
              R"({"clientId":"client-7","consumer":"tessel","enabled":true,"eventId":"demand-ev","lang":"en-us",)"
              R"("op":"event.tts.user","ticket":"demand-token"})");
    // The ticket was requested with the trimmed and normalised values, not with the "en-US" that
    // start() passed in.
    EXPECT_EQ(desk_.last_event_, "ev-1");
    EXPECT_EQ(desk_.last_language_, "en-us");

    // The supervisor's "connecting", the session's wait, then streaming with the frame's provider.
    const auto all = statuses();
    // At least three, since further status events may follow while the session runs.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0]["state"], "connecting");
    // No ticket has been answered at this point, so there is no provider to name yet.
    EXPECT_EQ(all[0]["provider"], nullptr);
    EXPECT_EQ(all[1]["state"], "connecting");
    EXPECT_EQ(all[1]["provider"], "ticket-voice");
    EXPECT_EQ(all[1]["message"], "Waiting for live translated audio.");
    EXPECT_EQ(all[2]["state"], "streaming");
    EXPECT_EQ(all[2]["provider"], "voice-co");
    EXPECT_EQ(all[2]["message"], nullptr);
}

TEST_F(TtsSessionTest, TicketAddressesWithSurroundingSpacesOpenTheSockets) {
    desk_.pad_addresses();
    // Makes sure the padded ticket passes the check by itself, so a failure further down points to
    // the opening of the sockets.
    ASSERT_TRUE(check_tts_ticket(desk_.ticket(), "ev-1", "en-us"));
    service_.add_media_script({step::SendText{READY}});
    start();
    ASSERT_TRUE(saw_status("streaming"));
    ASSERT_TRUE(test::eventually([&] { return !service_.demand().empty(); }));
    // The request target has lost the spaces that followed the address.
    EXPECT_EQ(service_.media().at(0).target, "/media?stream=1");
}

TEST_F(TtsSessionTest, AudioInOddSizedMessagesReachesTheStreamOnlyWhileLive) {
    const std::string pcm = test::pcm_tone(440.0, 0.5, 3000);
    // The 100 bytes ahead of the ready frame must be dropped.
    FakeTtsScript script{step::SendBinary{std::string(100, '\x01')}, step::SendText{READY}};
    std::size_t offset = 0;
    // The sizes add up to 5000 bytes, within the 6000 that 3000 samples take. Most of them are
    // odd, so sample pairs are split between messages.
    for (std::size_t size : {1001u, 3u, 1u, 997u, 2998u}) {
        script.push_back(step::SendBinary{pcm.substr(offset, size)});
        offset += size;
    }
    ASSERT_EQ(offset, 5000u);
    script.push_back(step::SendText{R"({"op":"tts.reset","message":"Speaker changed."})"});
    // These 400 bytes follow the reset and must be dropped as well; decoded, they would add 200
    // samples.
    script.push_back(step::SendBinary{std::string(400, '\x02')});
    // Holds the service back until the test has read the level after the reset, so the audio after
    // the second ready frame can be measured against it.
    script.push_back(step::WaitRelease{});
    script.push_back(step::SendText{R"({"op":"tts.ready"})"});
    script.push_back(step::SendBinary{pcm.substr(0, 601)});
    service_.add_media_script(script);
    start();

    // Before the ready frame nothing is decoded; after it 5000 bytes in odd pieces are 2500 samples.
    ASSERT_TRUE(saw_status("connecting", "Speaker changed."));
    const std::size_t after_reset = lane_level();
    EXPECT_LT(after_reset, 2500u) << "a reset renews the producer: what it had queued is gone";
    // Looks back through the history, because the reset has already replaced "streaming" as the
    // current state.
    bool streamed = false;
    for (const auto& s : statuses()) streamed = streamed || s["state"] == "streaming";
    EXPECT_TRUE(streamed);

    service_.release();
    // 601 bytes are 300 samples and one byte over. The exact sum also shows that the 400 bytes
    // sent between reset and ready added nothing.
    ASSERT_TRUE(test::eventually([&] { return lane_level() == after_reset + 300u; }))
        << "after a second ready frame a new sample pair starts; the 601st byte waits as the carry";
}

TEST_F(TtsSessionTest, OddSizedMessagesDecodeIntoWholeSamples) {
    const std::string pcm = test::pcm_tone(440.0, 0.5, 2500);
    FakeTtsScript script{step::SendText{READY}};
    std::size_t offset = 0;
    // Traced through: 1001 bytes give 500 samples and a carry, 3 more give 2, a single byte is
    // carried, 997 complete it to 499 samples, and 2998 give 1499. That makes 2500, with nothing
    // lost or shifted at the borders.
    for (std::size_t size : {1001u, 3u, 1u, 997u, 2998u}) {
        script.push_back(step::SendBinary{pcm.substr(offset, size)});
        offset += size;
    }
    service_.add_media_script(script);
    start();
    ASSERT_TRUE(test::eventually([&] { return lane_level() == 2500u; }));
}

// Each case checks the message and then the retry rule, by looking at whether a second media
// connection has come 100 ms after the failure.
TEST_F(TtsSessionTest, SessionFailuresBecomeTheErrorStatusWithTheirRetryRule) {
    struct Case {
        std::string name;
        FakeTtsScript script;
        std::string message;  // with `prefix`, how the message starts
        bool retryable;
        bool prefix = false;
        FakeTtsScript demand = {};
    };
    // 262145 is one byte more than 256 KiB. Messages ending in a colon and a space are compared as
    // a beginning, since what follows depends on the system or the library. A bare error frame
    // counts as retryable; the frame with "quota" says itself that it is not.
    const std::vector<Case> cases{
        {"format mismatch", {step::SendText{R"({"op":"tts.ready","channels":2})"}},
         "The TTS stream format does not match Tessel's mono 24 kHz contract.", false},
        {"bare error frame", {step::SendText{R"({"op":"tts.error"})"}}, "The TTS server reported an error.", true},
        {"error frame with a code", {step::SendText{R"({"op":"tts.error","code":"quota","retryable":false})"}},
         "quota", false},
        {"error frame with a message", {step::SendText{R"({"op":"tts.error","message":"Busy.","code":"x"})"}},
         "Busy.", true},
        {"text that is no control frame", {step::SendText{"hello there"}}, "TTS sent an invalid control frame.", false},
        {"close message", {step::SendText{READY}, step::Close{}}, "TTS connection closed.", true},
        {"refused upgrade", {step::Refuse{403}}, "TTS media connection failed: ", true, true},
        {"message above 256 KiB", {step::SendText{READY}, step::SendBinary{std::string(262145, '\x10')}},
         "TTS connection error: ", true, true},
        // A pong is written inside the read that received the ping: its failure is the keepalive's, not the read's.
        {"pong on the media socket cannot be sent", {step::SendText{READY}, step::PingUnanswerable{"m-1"}},
         "TTS keepalive failed: ", true, true},
        {"pong on the demand socket cannot be sent", {step::SendText{READY}}, "TTS demand keepalive failed: ", true, true,
         {step::WaitTexts{2}, step::PingUnanswerable{"d-1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh runtime and stream per case; the previous stream has no consumer left.
        source_.reset();
        // Released before start() replaces the runtime, so the new runtime begins with a stream of
        // its own.
        stream_.reset();
        service_.add_media_script(c.script);
        if (!c.demand.empty()) service_.add_demand_script(c.demand);
        // The emitter and the service are shared by all cases, so both counts are taken first and
        // later findings are measured against them.
        const std::size_t seen = statuses().size();
        const std::size_t connections = service_.media().size();
        start();
        ASSERT_TRUE(test::eventually([&] {
            auto all = statuses();
            for (std::size_t i = seen; i < all.size(); ++i)
                if (all[i]["state"] == "error") return true;
            return false;
        }));
        // The loop overwrites the text at each error event, so what remains is the latest one,
        // which belongs to this case.
        std::string message;
        for (const auto& s : statuses())
            if (s["state"] == "error") message = s["message"];
        if (c.prefix) {
            EXPECT_TRUE(message.starts_with(c.message)) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
        // 100 ms later a retryable failure has reconnected; one that is not is still pausing.
        const auto failed_at = clock_->now();
        // Pauses are slept in slices of 50 ms. The 100 ms back-off of a first retryable failure
        // and the start of the 30 s pause therefore look the same here, and they differ at 100 ms.
        ASSERT_TRUE(sleeping_until(failed_at + 50ms));
        clock_->advance(50ms);
        ASSERT_TRUE(sleeping_until(failed_at + 100ms));
        clock_->advance(50ms);
        if (c.retryable) {
            // One connection for the case itself and one for the retry. A refused upgrade is
            // counted too, since the service records the request before it answers.
            ASSERT_TRUE(test::eventually([&] { return service_.media().size() == connections + 2; }));
        } else {
            // Still asleep for a further slice, with no second connection made.
            ASSERT_TRUE(sleeping_until(failed_at + 150ms));
            EXPECT_EQ(service_.media().size(), connections + 1);
        }
        // Let this case's supervisor stop before the next one starts.
        source_.reset();
        ASSERT_TRUE(test::eventually([&] {
            // The clock is stepped inside the wait because the number of sleeps until the stop
            // differs: a reconnected session has to end first, a pausing supervisor does not.
            clock_->advance(50ms);
            return !stream_->started.load();
        }));
    }
}

TEST_F(TtsSessionTest, MetricsTickPublishesTheFirstOutputLatencyUnderrunsAndOncePerSecond) {
    // 2400 samples are 0.1 s at 24 kHz.
    service_.add_media_script({step::SendText{READY}, step::SendBinary{test::pcm_tone(440.0, 0.5, 2400)}});
    start();
    ASSERT_TRUE(test::eventually([&] { return lane_level() == 2400u; }));
    // Each step waits for the metrics timer to sleep until its next tick first: a tick it has not yet asked for when
    // the clock moves past it is skipped, as a late one is.
    const auto next_tick_waited = [&] { return sleeping_until_any(clock_->now() + 10ms); };

    // A tick before the first output measures nothing; underruns counted so far make it publish, so the test knows
    // the session has taken it before the source plays.
    ASSERT_TRUE(next_tick_waited());
    // The count is taken before the clock moves, so that the event found afterwards must come from
    // this step.
    std::size_t before = statuses().size();
    // Written straight into the shared statistics, in place of a source that runs dry.
    stream_->stats->underruns = 7;
    clock_->advance(250ms);
    ASSERT_TRUE(test::eventually([&] { return statuses().size() > before; }));
    EXPECT_EQ(statuses().back()["aggregateOutputUnderruns"], 7);
    EXPECT_TRUE(statuses().back()["firstMediaToSourceDspMs"].is_null()) << "no output yet";

    // The source plays the 0.1 s it holds (below the trim threshold), then the stream stalls.
    std::vector<float> block(1024);
    for (int i = 0; i < 12; ++i) source_->pull_stream_block(block);
    // Pulling audio sets this flag; the session reads it at its next tick and works out the
    // latency there, not at the moment of the pull.
    EXPECT_TRUE(stream_->stats->first_output.load());
    ASSERT_TRUE(next_tick_waited());
    before = statuses().size();
    clock_->advance(10ms);
    ASSERT_TRUE(test::eventually([&] { return statuses().size() > before; }));
    auto published = statuses().back();
    EXPECT_EQ(published["state"], "streaming");
    // 250 ms from the first step and 10 ms from this one. The audio arrived before the clock had
    // moved at all.
    EXPECT_EQ(published["firstMediaToSourceDspMs"], 260) << "first audio at the start, first output seen 260 ms on";
    EXPECT_EQ(published["latestOutputJitterTargetMs"], 30);  // the initial target, 720 samples

    // An underrun the source counts is published at the next tick.
    ASSERT_TRUE(next_tick_waited());
    before = statuses().size();
    // A plain overwrite, so 2 is expected no matter what the emptied source may have added. It is
    // lower than the 7 of before, so the value is published as it stands and not as a maximum.
    stream_->stats->underruns = 2;
    clock_->advance(10ms);
    ASSERT_TRUE(test::eventually([&] { return statuses().size() > before; }));
    EXPECT_EQ(statuses().back()["aggregateOutputUnderruns"], 2);
    EXPECT_EQ(statuses().back()["firstMediaToSourceDspMs"], 260) << "measured once";

    // Nothing changes since: the next publication waits for the one-second interval.
    ASSERT_TRUE(next_tick_waited());
    const std::size_t after = statuses().size();
    // Stops 10 ms short of a second after the last publication. The tick falling here is due and
    // must stay silent.
    clock_->advance(990ms);
    // Seeing the timer asleep for the following tick means the session has dealt with this one, so
    // the unchanged count below is a result and not a matter of looking too early.
    ASSERT_TRUE(next_tick_waited());
    EXPECT_EQ(statuses().size(), after);
    clock_->advance(10ms);
    // Exactly one more: the tick that completes the second publishes, although no value has
    // changed.
    ASSERT_TRUE(test::eventually([&] { return statuses().size() == after + 1; }));
}

TEST_F(TtsSessionTest, NonRetryableFailurePausesThirtySecondsBeforeTheNextSession) {
    // A rate of 48000 does not match the contract, which is a failure without a retry flag in its
    // favour. The second script serves the session after the pause.
    service_.add_media_script({step::SendText{R"({"op":"tts.ready","sampleRate":48000})"}});
    service_.add_media_script({step::SendText{READY}});
    start();
    ASSERT_TRUE(saw_status("error", "The TTS stream format does not match Tessel's mono 24 kHz contract."));
    const auto failed_at = clock_->now();
    // 30 s in 50 ms slices while demanded, then the back-off of attempt 0 (100 ms with the middle draw).
    for (int i = 0; i < 600; ++i) {
        // Waiting for each sleep before stepping makes every slice count; 600 of them at 50 ms are
        // the 30 s.
        ASSERT_TRUE(sleeping_until(failed_at + (i + 1) * 50ms)) << i;
        EXPECT_EQ(service_.media().size(), 1u);
        clock_->advance(50ms);
    }
    // The back-off follows the pause instead of being part of it, again as two slices, so the next
    // connection is due 30.1 s after the failure.
    ASSERT_TRUE(sleeping_until(failed_at + 30s + 50ms));
    clock_->advance(50ms);
    ASSERT_TRUE(sleeping_until(failed_at + 30s + 100ms));
    EXPECT_EQ(service_.media().size(), 1u);
    clock_->advance(50ms);
    ASSERT_TRUE(test::eventually([&] { return service_.media().size() == 2; }));
    ASSERT_TRUE(saw_status("streaming"));
}

TEST_F(TtsSessionTest, DroppedConnectionsReconnectWithinTheBackOffWindows) {
    // Eight connections: the first one and a retry for each of the seven delays below.
    for (int i = 0; i < 8; ++i) service_.add_media_script({step::SendText{READY}, step::Drop{}});
    draws_ = {0, 10000};  // the window's ends in turn: 0.8 x base, then 1.2 x base
    start();
    // Streaming before each drop does not reset the attempt count.
    const std::vector<std::chrono::milliseconds> bases{100ms, 250ms, 500ms, 1000ms, 2000ms, 5000ms, 5000ms};
    for (std::size_t k = 0; k < bases.size(); ++k) {
        SCOPED_TRACE(k);
        // The exact count ties this round to its own failure; an extra session or a missed one
        // would make it differ.
        ASSERT_TRUE(test::eventually([&] { return count_status("error") == k + 1; }));
        // Even rounds use the draw 0 and odd ones 10000: the first delay is 100 x 8 / 10 = 80 ms,
        // the second 250 x 12 / 10 = 300 ms.
        const auto delay = k % 2 == 0 ? bases[k] * 8 / 10 : bases[k] * 12 / 10;
        const auto failed_at = clock_->now();
        ASSERT_TRUE(sleeping_until(failed_at + std::min<TtsClock::duration>(delay, 50ms)));
        // One long step to 1 ms before the end. The sleeper then asks for the remaining
        // millisecond and not for another 50 ms slice, which shows that the delay is held to a
        // fixed end time.
        clock_->advance(delay - 1ms);
        ASSERT_TRUE(sleeping_until(failed_at + delay));
        EXPECT_EQ(service_.media().size(), k + 1);
        clock_->advance(1ms);
        ASSERT_TRUE(test::eventually([&] { return service_.media().size() == k + 2; }));
    }
    for (const auto& s : statuses()) {
        if (s["state"] == "error") {
            // The cut may be noticed as a closed connection or as a read error, and this beginning
            // covers both. It does not cover a failed connect, which would start with "TTS media
            // connection".
            EXPECT_TRUE(s["message"].get<std::string>().starts_with("TTS connection")) << s["message"];
        }
    }
}

TEST_F(TtsSessionTest, BackOffDelaysLieWithinTheirWindows) {
    // Attempts beyond the last step keep its base of 5000 ms, as attempt 9 shows.
    const std::vector<std::pair<std::uint32_t, std::int64_t>> bases{{0, 100}, {1, 250}, {2, 500}, {3, 1000},
                                                                    {4, 2000}, {5, 5000}, {9, 5000}};
    for (const auto& [attempt, base] : bases) {
        SCOPED_TRACE(attempt);
        // The delay is 80 % of the base plus a share of 40 % of it set by the draw. For a base of
        // 250 that is 200 + 100 x draw / 10000: 200, 250 and 300 for the draws 0, 5000 and 10000.
        EXPECT_EQ(tts_backoff_delay(attempt, 0).count(), base * 8 / 10);
        EXPECT_EQ(tts_backoff_delay(attempt, 10000).count(), base * 12 / 10);
        // A draw above 10000 is held to the end of the window instead of stretching it.
        EXPECT_EQ(tts_backoff_delay(attempt, 99999).count(), base * 12 / 10);
        EXPECT_EQ(tts_backoff_delay(attempt, 5000).count(), base);
    }
    EXPECT_EQ(tts_backoff_delay(1, 1).count(), 200);  // (250 x 40 / 100) x 1 / 10000 truncates to 0
}

TEST_F(TtsSessionTest, DemandEndingClosesBothSocketsAndStopsTwoSecondsLater) {
    service_.add_media_script({step::SendText{READY}});
    start();
    ASSERT_TRUE(saw_status("streaming"));
    // The source was the one consumer, so dropping it ends the demand while the test still holds
    // the stream.
    source_.reset();
    clock_->advance(50ms);
    ASSERT_TRUE(test::eventually([&] {
        auto m = service_.media(), d = service_.demand();
        // The sizes are tested first, so the elements are not touched before they exist. Both
        // sockets must say goodbye with a close message and not simply vanish.
        return m.size() == 1 && d.size() == 1 && m[0].close_received && d[0].close_received;
    }));
    // The session's last status stays until the supervisor stops.
    EXPECT_EQ(stream_->status.snapshot().state, "streaming");
    const auto ended_at = clock_->now();
    ASSERT_TRUE(sleeping_until(ended_at + 50ms));
    // The 39 steps reach 1950 ms, each waiting for the next slice to be asked for. The last wait
    // sees the sleep that ends at exactly 2000 ms.
    for (int i = 0; i < 39; ++i) {
        clock_->advance(50ms);
        ASSERT_TRUE(sleeping_until(ended_at + (i + 2) * 50ms)) << i;
    }
    // At 1950 ms nothing has changed yet; the next step completes the two seconds.
    EXPECT_EQ(stream_->status.snapshot().state, "streaming");
    clock_->advance(50ms);
    ASSERT_TRUE(saw_status("idle"));
    ASSERT_TRUE(test::eventually([&] { return !stream_->started.load(); }));
    bool logged = false;
    for (const auto& entry : log::get_logs())
        logged = logged || (entry.target == "qova_tessel_lib::audio::tts_stream" &&
                            entry.message.starts_with("TTS session stopped after demand ended"));
    EXPECT_TRUE(logged);
    // No new session was tried during the two seconds without demand.
    EXPECT_EQ(service_.media().size(), 1u);
}

TEST_F(TtsSessionTest, DemandEndingDuringTheTicketRequestEndsWithoutAnySocket) {
    desk_.hang_next();
    start();
    // Makes sure the request is hanging before the demand ends; otherwise the session might stop
    // before it asks, and the cancellation would go untested.
    ASSERT_TRUE(test::eventually([&] { return desk_.requests() == 1; }));
    source_.reset();
    clock_->advance(10ms);
    // Idle 2 s later, and no connection was ever made.
    ASSERT_TRUE(test::eventually([&] {
        clock_->advance(50ms);
        return !stream_->started.load();
    }));
    EXPECT_EQ(stream_->status.snapshot().state, "idle");
    // This counts accepted TCP connections, so even one dropped before its upgrade request would
    // show here.
    EXPECT_EQ(service_.accepted(), 0);
}

TEST_F(TtsSessionTest, TicketFailuresPassUnchangedAndStalledConnectsTimeOut) {
    // The text already begins with "audio stream error: " and must reach the status as it is, with
    // nothing put in front. It is marked as not retryable, so the long pause follows.
    desk_.fail_next({"audio stream error: Sign in to start the TTS stream.", false});
    // Still unused after the ticket failure, since no socket is opened without a ticket. It
    // therefore meets the second session.
    service_.add_media_script({step::StallUpgrade{}});
    start();
    ASSERT_TRUE(saw_status("error", "audio stream error: Sign in to start the TTS stream."));
    // Passes the 30 s pause in one step; the loop below then gets through whatever is left of it
    // and the back-off.
    clock_->advance(30s);
    ASSERT_TRUE(test::eventually([&] {
        clock_->advance(50ms);
        // The service lists the connection although it never answers the upgrade, so the client is
        // now known to be waiting.
        return service_.media().size() == 1;
    }));
    // The media upgrade never completes: 10 s later the session fails, retryable.
    const auto skip = statuses().size();
    clock_->advance(10s);
    ASSERT_TRUE(saw_status("error", "TTS media connection timed out.", skip));
}

TEST_F(TtsSessionTest, UntrustedServiceCertificateFailsTheConnection) {
    // Everything is as in the other tests except that the client is not told about the test CA.
    start(false);
    ASSERT_TRUE(test::eventually([&] { return count_status("error") == 1; }));
    std::string message;
    for (const auto& s : statuses())
        if (s["state"] == "error") message = s["message"];
    EXPECT_TRUE(message.starts_with("TTS media connection failed: TLS error: ")) << message;
    // The reason is searched for within the text, as the library may put details of its own around
    // it.
    EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
}

TEST_F(TtsSessionTest, PublisherNotLiveWaitsTenSecondsThenEndsNormally) {
    // A ready frame that matches the format but says the publisher is not live keeps the session
    // waiting, and its audio is not taken.
    service_.add_media_script({step::SendText{R"({"op":"tts.ready","publisherReady":false})"},
                               step::SendBinary{test::pcm_tone(300, 0.5, 100)}});
    service_.add_media_script({step::SendText{R"({"op":"tts.reset","reason":"publisher_disconnected"})"}});
    start();
    ASSERT_TRUE(saw_status("connecting", "Waiting for the event's TTS publisher."));
    EXPECT_EQ(lane_level(), 0u);
    const auto skip = statuses().size();
    clock_->advance(9950ms);
    clock_->advance(50ms);
    // Ended normally: no error status, and the next session comes after the first back-off.
    ASSERT_TRUE(sleeping_until(clock_->now() + 50ms));
    clock_->advance(50ms);
    ASSERT_TRUE(sleeping_until(clock_->now() + 50ms));
    clock_->advance(50ms);
    // The second session's reset frame has a reason but no message, and the reason becomes the
    // status message. Skipping the earlier events leaves those of the new session.
    ASSERT_TRUE(saw_status("connecting", "publisher_disconnected", skip));
    // Ending the wait for a publisher is not reported as a failure.
    for (std::size_t i = skip; i < statuses().size(); ++i) EXPECT_NE(statuses()[i]["state"], "error");
    ASSERT_TRUE(test::eventually([&] { return service_.media().size() == 2; }));
}

TEST_F(TtsSessionTest, PingsAreAnsweredAndKeepalivesGoOutEveryFifteenSeconds) {
    // The two sockets get different payloads, so a pong sent on the wrong one would be noticed.
    service_.add_media_script({step::SendText{READY}, step::SendPing{"m-7"}});
    service_.add_demand_script({step::SendPing{"d-9"}});
    start();
    ASSERT_TRUE(saw_status("streaming"));
    ASSERT_TRUE(test::eventually([&] {
        auto m = service_.media(), d = service_.demand();
        return m.size() == 1 && d.size() == 1 && m[0].pongs == std::vector<std::string>{"m-7"} &&
               d[0].pongs == std::vector<std::string>{"d-9"};
    }));
    // The two steps add up to 15 s, the interval of the keepalives.
    clock_->advance(14990ms);
    clock_->advance(10ms);
    ASSERT_TRUE(test::eventually([&] {
        // Both lists are known to hold an entry from the wait above, so they can be indexed
        // without a test here.
        auto m = service_.media(), d = service_.demand();
        // Exactly one ping on each socket, with an empty payload.
        return m[0].pings == std::vector<std::string>{""} && d[0].pings == std::vector<std::string>{""};
    }));
    // Neither answering pings nor sending keepalives may end the session or be reported as a
    // failure.
    EXPECT_EQ(count_status("error"), 0u);
}

}  // namespace
}  // namespace tessel::net
