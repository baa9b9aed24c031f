// The TURN stream against scripted servers on 127.0.0.1 with a clock the tests step: framing and padding both
// ways (the bytes checked at the server), the send checks that leave the stream usable, the failures that close it,
// the open's look-up, connect and handshake limits and texts, and TLS under the test CA (ALPN "stun.turn", the
// server name, a wrong host name and an untrusted CA refused).
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/executor.h"
#include "rtc/turn/turn_stream.h"
#include "support/eventually.h"
#include "support/https_test_server.h"
#include "support/manual_clock.h"
#include "rtc/turn/turn_test_peers.h"
#include "web/tls_policy.h"

namespace tessel::rtc {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using OpenResult = Expected<std::shared_ptr<TurnStream>, TurnIoError>;

// Room for the largest frame a 16-bit length field can announce behind a 20-byte STUN header: 20 +
// 65535 = 65555. A receive into a buffer of this size is therefore not refused as too small.
constexpr std::size_t TURN_TEST_BUFFER = 65555;

// Starts a task on the run time; its result comes through the future.
template <typename T>
std::future<T> start(const asio::any_io_executor& executor, asio::awaitable<T> task) {
    // The promise is shared because the coroutine outlives this call. If the task throws,
    // set_value is skipped, the promise dies with the coroutine frame, and the future's get()
    // throws broken_promise instead of waiting for ever.
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    // The lambda captures nothing and takes the task and the promise as parameters. Parameters are
    // moved into the coroutine frame, while captures would stay in the closure, a temporary that
    // is gone before the coroutine ends.
    asio::co_spawn(
        executor,
        [](asio::awaitable<T> inner, std::shared_ptr<std::promise<T>> done) -> asio::awaitable<void> {
            done->set_value(co_await std::move(inner));
        }(std::move(task), promise),
        asio::detached);
    return result;
}

// Waits in real time, whatever the manual clock says, and takes the value out, so call it once per
// future.
template <typename T>
T get(std::future<T>& future) {
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
}

template <typename T>
bool ready(std::future<T>& future) {
    return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
}

// Steps the clock by `step` whenever a task sleeps, until the future is ready.
template <typename T>
T drive(test::ManualClock& clock, std::future<T>& future, std::chrono::seconds step) {
    // This limit is real time, so a task that never finishes cannot keep the loop turning. The 20
    // ms wait in each round gives real socket work a chance to complete before the manual clock
    // moves again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until)
        if (clock.sleepers() > 0) clock.advance(step);
    return get(future);
}

// A resolver that ignores the host and service it is asked for and yields the given list, so a
// test decides the addresses, their order and their ports. The coroutine reads `addresses` from
// the closure, so the resolver must live until the look-up has finished.
TurnResolver fixed_addresses(std::vector<SocketAddress> addresses) {
    return [addresses](std::string, std::string) -> asio::awaitable<Expected<std::vector<SocketAddress>, boost::system::error_code>> {
        co_return addresses;
    };
}

// Pass "::1" as the address to get an IPv6 entry with the same port.
SocketAddress loopback(std::uint16_t port, const char* address = "127.0.0.1") {
    return {asio::ip::make_address(address), port};
}

// Members are destroyed in reverse order: peer_ goes first and joins its thread, and the executor
// goes last, after the clock and the TLS context. Streams are locals of the test bodies, so their
// handles are released before any of these.
class TurnStreamTest : public ::testing::Test {
protected:
    // tls_ is null here unless a derived fixture has set it in SetUp. An empty `resolve` leaves
    // the choice of resolver to the stream.
    TurnStreamSettings settings(TurnResolver resolve = {}) { return {tls_, clock_, std::move(resolve)}; }

    // A plain stream to `peer_`.
    std::shared_ptr<TurnStream> open_plain() {
        auto opening = start(executor_.tasks(), TurnStream::open("127.0.0.1", peer_.port(), false, settings()));
        auto opened = get(opening);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().text);
        // The kernel can complete the connect before the peer's thread returns from accept().
        // Without this wait a test could call peer_.write() while the peer has no connection yet.
        EXPECT_TRUE(test::eventually([&] { return peer_.connected(); }));
        // Null on failure, so callers assert on the result before they use it.
        return opened ? *opened : nullptr;
    }

    // Blocks until the send has finished. That is what lets callers pass a braced list: the
    // temporary lives to the end of the calling expression, which is longer than the task runs.
    Expected<std::size_t, TurnIoError> send(TurnStream& stream, const Bytes& bytes) {
        auto sending = start(executor_.tasks(), stream.send(bytes));
        return get(sending);
    }

    // Returns at once with the receive under way. The caller keeps the stream and the buffer
    // alive, and leaves the buffer's size alone, until the future is ready.
    std::future<Expected<std::size_t, TurnIoError>> receive(TurnStream& stream, Bytes& buffer) {
        return start(executor_.tasks(), stream.recv(buffer));
    }

    // Yields a bool because start() hands the task's result to set_value(), which cannot take the
    // result of a void task.
    static asio::awaitable<bool> closing(TurnStream& stream) {
        auto close = stream.close();
        co_await std::move(close);
        co_return true;
    }
    void close(TurnStream& stream) {
        auto closed = start(executor_.tasks(), closing(stream));
        EXPECT_TRUE(get(closed));
    }

    async::Executor executor_{2};
    std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
    std::shared_ptr<asio::ssl::context> tls_;
    // Accepts a single connection. Tests that need a fresh server for each case create their own
    // peer.
    test::PlainTurnPeer peer_;
};

// One stream serves the whole table, so a refusal that closed it would make the later accepted
// rows fail. Rows differ in one property at a time: with L=1 a frame may have 5 bytes (bare) or 8
// (padded), and 6 is neither.
TEST_F(TurnStreamTest, SendsPadChannelDataAndRefuseMalformedFramesWithoutClosing) {
    auto stream = open_plain();
    ASSERT_TRUE(stream);
    const struct {
        const char* name;
        Bytes frame;
        // The count covers the caller's bytes, not the padding the stream adds: the first row
        // passes 5 bytes and gets 5 back, while 8 bytes reach the wire.
        std::optional<std::size_t> accepted;  // none: refused with `error`
        std::string error;
        Bytes wire;
    } cases[] = {
        {"ChannelData L=1 unpadded", {0x40, 0x00, 0x00, 0x01, 0xAB}, 5, "", {0x40, 0x00, 0x00, 0x01, 0xAB, 0, 0, 0}},
        {"ChannelData L=1 padded", {0x40, 0x01, 0x00, 0x01, 0xAB, 0, 0, 0}, 8, "", {0x40, 0x01, 0x00, 0x01, 0xAB, 0, 0, 0}},
        {"ChannelData L=1 in 6 bytes", {0x40, 0x00, 0x00, 0x01, 0xAB, 0}, {}, "TURN frame length does not match its header", {}},
        {"ChannelData L=0", {0x4F, 0xFF, 0x00, 0x00}, 4, "", {0x4F, 0xFF, 0x00, 0x00}},
        {"ChannelData L=4", {0x40, 0x02, 0x00, 0x04, 1, 2, 3, 4}, 8, "", {0x40, 0x02, 0x00, 0x04, 1, 2, 3, 4}},
        {"three bytes", {0x00, 0x01, 0x00}, {}, "TURN frame is shorter than its header", {}},
        {"channel 0x5000", {0x50, 0x00, 0x00, 0x00}, {}, "invalid TURN frame prefix or length", {}},
        {"top bits 10", {0x80, 0x00, 0x00, 0x00}, {}, "invalid TURN frame prefix or length", {}},
        {"STUN length 6", Bytes(26, 0), {}, "invalid TURN frame prefix or length", {}},
        {"STUN without attributes", Bytes(20, 0), 20, "", Bytes(20, 0)},
    };
    Bytes expected_wire;
    // Copied, not referenced, because the two STUN rows are patched below.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // The frame has 20 + 6 = 26 bytes, so its size agrees with its header. What is wrong is
        // the length itself, which is not a multiple of four.
        if (c.name == std::string("STUN length 6")) c.frame[3] = 6;
        // Frame and expected wire bytes are changed together, since the message must arrive as it
        // was sent.
        if (c.name == std::string("STUN without attributes")) c.frame[1] = c.wire[1] = 1;
        auto sent = send(*stream, c.frame);
        if (c.accepted) {
            ASSERT_TRUE(sent) << sent.error().text;
            EXPECT_EQ(*sent, *c.accepted);
        } else {
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().kind, TurnIoErrorKind::InvalidData);
            EXPECT_EQ(sent.error().text, c.error);
        }
        // The expectation accumulates over the rows. A refused row adds nothing, so a byte leaked
        // by it would also spoil the comparison of the next row, and the last row is an accepted
        // one.
        expected_wire.insert(expected_wire.end(), c.wire.begin(), c.wire.end());
        EXPECT_TRUE(test::eventually([&] { return peer_.received() == expected_wire; }));
    }
    EXPECT_FALSE(stream->closed());
}

// Both frames are written in one piece, so the first receive must stop at its own frame's end. If
// the three padding bytes were left in the stream, the next header would be read as 00 00 00 01
// instead of 01 01 00 04.
TEST_F(TurnStreamTest, ReceivesOneWholeFrameAtATimeAndDropsPadding) {
    auto stream = open_plain();
    ASSERT_TRUE(stream);
    Bytes stun(24, 0);
    stun[0] = 0x01;
    stun[1] = 0x01;
    // Four bytes of attributes after the 20-byte header make the 24 bytes of this message.
    stun[3] = 4;
    // A non-zero last byte shows a message that was cut short, which zeros in a zeroed buffer
    // would hide.
    stun[23] = 0x7F;
    Bytes wire{0x40, 0x00, 0x00, 0x01, 0xCD, 0, 0, 0};
    wire.insert(wire.end(), stun.begin(), stun.end());
    peer_.write(wire);
    Bytes buffer(TURN_TEST_BUFFER);
    auto first = receive(*stream, buffer);
    auto got = get(first);
    ASSERT_TRUE(got) << got.error().text;
    // The 4-byte header and one data byte; the padding is neither counted nor delivered.
    EXPECT_EQ(*got, 5u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), (Bytes{0x40, 0x00, 0x00, 0x01, 0xCD}));
    // The same buffer is used again, so the first frame had to be compared before this call.
    auto second = start(executor_.tasks(), stream->recv_from(buffer));
    auto from = get(second);
    ASSERT_TRUE(from) << from.error().text;
    EXPECT_EQ(from->first, 24u);
    EXPECT_EQ(from->second, loopback(peer_.port()));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 24), stun);
}

// Each case sends only the four header bytes, so the error must come from the header alone, before
// any body arrives. The last one announces 0x10 bytes of data, and 4 + 16 = 20 does not fit into
// 8.
TEST_F(TurnStreamTest, ReceiveFailuresCloseTheStreamAndLaterSendsNeverReachTheWire) {
    const struct {
        const char* name;
        Bytes wire;
        std::size_t buffer;
        TurnIoErrorKind kind;
        std::string error;
    } cases[] = {
        {"channel 0x5000", {0x50, 0x00, 0x00, 0x00}, 64, TurnIoErrorKind::InvalidData, "invalid TURN frame"},
        {"top bits 11", {0xC0, 0x00, 0x00, 0x00}, 64, TurnIoErrorKind::InvalidData, "invalid TURN frame"},
        {"STUN length 2", {0x00, 0x01, 0x00, 0x02}, 64, TurnIoErrorKind::InvalidData, "invalid TURN frame"},
        {"frame beyond the buffer", {0x40, 0x00, 0x00, 0x10}, 8, TurnIoErrorKind::InvalidInput,
         "TURN receive buffer is too small"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer and stream for each case, because the failure under test closes the stream.
        test::PlainTurnPeer peer;
        auto opening = start(executor_.tasks(), TurnStream::open("127.0.0.1", peer.port(), false, settings()));
        auto opened = get(opening);
        ASSERT_TRUE(opened);
        auto stream = *opened;
        ASSERT_TRUE(test::eventually([&] { return peer.connected(); }));
        peer.write(c.wire);
        Bytes buffer(c.buffer);
        auto receiving = receive(*stream, buffer);
        auto got = get(receiving);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), (TurnIoError{c.kind, c.error}));
        EXPECT_TRUE(stream->closed());
        // A well-formed empty ChannelData frame, so the closed stream is the one reason left to
        // refuse it.
        auto sent = send(*stream, {0x40, 0x00, 0x00, 0x00});
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), (TurnIoError{TurnIoErrorKind::ConnectionAborted, "TURN stream is closed"}));
        auto again = receive(*stream, buffer);
        EXPECT_EQ(get(again).error().text, "TURN stream is closed");
        EXPECT_TRUE(peer.received().empty());
    }
}

TEST_F(TurnStreamTest, AFrameCutShortTimesOutAfterTenSecondsAndAnEndOfStreamIsReported) {
    auto stream = open_plain();
    ASSERT_TRUE(stream);
    // One byte is enough to begin a frame and so to start its time limit.
    peer_.write({0x40});
    Bytes buffer(TURN_TEST_BUFFER);
    auto receiving = receive(*stream, buffer);
    // Only the rest of a begun frame has a limit: wait for its sleep, then step just short of it and onto it.
    ASSERT_TRUE(test::eventually([&] { return clock_->sleepers() == 1; }));
    clock_->advance(FRAME_ASSEMBLY_TIMEOUT - std::chrono::milliseconds(1));
    // The 50 ms are real time, in which a limit that fires too early would show.
    EXPECT_FALSE(receiving.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready);
    clock_->advance(std::chrono::milliseconds(1));
    auto got = get(receiving);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (TurnIoError{TurnIoErrorKind::TimedOut, "TURN stream frame assembly timed out"}));
    auto sent = send(*stream, {0x40, 0x00, 0x00, 0x00});
    EXPECT_EQ(sent.error().text, "TURN stream is closed");
    EXPECT_TRUE(peer_.received().empty());

    test::PlainTurnPeer ending;
    auto opening = start(executor_.tasks(), TurnStream::open("127.0.0.1", ending.port(), false, settings()));
    auto opened = get(opening);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(test::eventually([&] { return ending.connected(); }));
    // Three bytes are less than any frame header, so the end of the stream falls inside a frame.
    // The clock is not moved from here on, which keeps the assembly limit from ending the receive
    // first.
    ending.write({0x00, 0x01, 0x00});
    ending.end();
    auto cut = receive(**opened, buffer);
    EXPECT_EQ(get(cut).error().kind, TurnIoErrorKind::UnexpectedEof);
    EXPECT_TRUE((*opened)->closed());
}

TEST_F(TurnStreamTest, AnIdleReceiveWaitsUntilCloseAndSendsStillPass) {
    auto stream = open_plain();
    ASSERT_TRUE(stream);
    Bytes buffer(TURN_TEST_BUFFER);
    auto receiving = receive(*stream, buffer);
    EXPECT_FALSE(receiving.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready);
    EXPECT_EQ(clock_->sleepers(), 0u) << "an idle connection has no time limit";
    // A pending receive does not hold up a send.
    auto sent = send(*stream, {0x40, 0x00, 0x00, 0x00});
    ASSERT_TRUE(sent);
    EXPECT_TRUE(test::eventually([&] { return peer_.received().size() == 4; }));

    // A named object, because the send runs on the executor beyond the statement that starts it. A
    // braced temporary would be gone by the time get() waits for the result.
    const Bytes empty_channel_data{0x40, 0, 0, 0};
    auto wrong_port = start(executor_.tasks(), stream->send_to(empty_channel_data, loopback(peer_.port() + 1)));
    EXPECT_EQ(get(wrong_port).error(),
              (TurnIoError{TurnIoErrorKind::InvalidInput, "TURN stream target differs from the connected server"}));
    auto right = start(executor_.tasks(), stream->send_to(empty_channel_data, loopback(peer_.port())));
    EXPECT_TRUE(get(right));
    auto connecting = start(executor_.tasks(), stream->connect(loopback(peer_.port())));
    EXPECT_EQ(get(connecting).error(), (TurnIoError{TurnIoErrorKind::Unsupported, "already connected"}));
    EXPECT_EQ(stream->remote_addr(), loopback(peer_.port()));
    EXPECT_EQ(stream->local_addr().address(), asio::ip::make_address("127.0.0.1"));

    // The receive started at the top of the test is still pending, and this close is what must end
    // it, with an error rather than a hang.
    close(*stream);
    auto got = get(receiving);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (TurnIoError{TurnIoErrorKind::ConnectionAborted, "TURN stream is closed"}));
    // A second close must complete as well and do no harm.
    close(*stream);
    EXPECT_TRUE(test::eventually([&] { return peer_.ended(); })) << "the write side was not shut down";
}

TEST_F(TurnStreamTest, OpenTakesIpv4AddressesInOrderWithinItsLimits) {
    test::HangingListener hanging;
    std::uint16_t refusing_port = 0;
    ::close(test::listen_on_loopback(1, refusing_port));  // nothing listens there any more
    const auto refused = loopback(refusing_port);
    const auto hangs = loopback(hanging.port());
    const std::string hangs_text = "TURN TCP connection to 127.0.0.1:" + std::to_string(hanging.port()) + " timed out";

    // The resolver supplies complete addresses, ports included, so each row fixes what is tried
    // and in which order. With {hangs, refused} the first attempt runs into its time limit, the
    // second is refused, and the refusal is reported because it came last.
    struct Case {
        const char* name;
        std::vector<SocketAddress> addresses;
        std::optional<TurnIoError> error;  // none: reaches peer_
    };
    const Case cases[] = {
        {"IPv6 only", {loopback(peer_.port(), "::1")}, TurnIoError{TurnIoErrorKind::NotFound, "TURN host has no IPv4 address"}},
        {"nothing at all", {}, TurnIoError{TurnIoErrorKind::NotFound, "TURN host has no IPv4 address"}},
        {"IPv6 skipped, first refuses, second answers", {loopback(peer_.port(), "::1"), refused, loopback(peer_.port())}, {}},
        {"a hanging address, then a refusing one: the last error", {hangs, refused},
         TurnIoError{TurnIoErrorKind::Other, "Connection refused"}},
        {"a refusing address, then a hanging one", {refused, hangs}, TurnIoError{TurnIoErrorKind::TimedOut, hangs_text}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name and port here are not contacted: the resolver ignores both, and a successful
        // open ends at peer_'s port.
        auto opening = start(executor_.tasks(), TurnStream::open("relay.test", 3478, false, settings(fixed_addresses(c.addresses))));
        // Stepping by the whole connect limit ends a hanging attempt in one step. A plain get()
        // would wait in vain, since nothing else moves the manual clock.
        auto opened = drive(*clock_, opening, TCP_CONNECT_TIMEOUT);
        if (c.error) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), *c.error);
        } else {
            ASSERT_TRUE(opened) << opened.error().text;
            EXPECT_EQ((*opened)->remote_addr(), loopback(peer_.port()));
        }
    }

    // A look-up that does not answer is abandoned after five seconds; it answers only after the test.
    auto answer = std::make_shared<async::Wakeup>(executor_.tasks(), 1);
    // Waits on the wakeup and so stands for a resolver that gives no answer. The shared pointer in
    // the closure keeps the wakeup alive for as long as the resolver exists.
    TurnResolver silent = [answer](std::string, std::string) -> asio::awaitable<Expected<std::vector<SocketAddress>, boost::system::error_code>> {
        // as_tuple delivers an error as a value, so a wakeup that is torn down does not throw into
        // the look-up.
        auto waiting = answer->async_receive(asio::as_tuple(asio::use_awaitable));
        co_await std::move(waiting);
        co_return std::vector<SocketAddress>{};
    };
    auto looking = start(executor_.tasks(), TurnStream::open("relay.test", 3478, false, settings(silent)));
    // The limit must be armed before the clock moves; otherwise the step would not count towards
    // it.
    ASSERT_TRUE(test::eventually([&] { return clock_->sleepers() == 1; }));
    clock_->advance(DNS_LOOKUP_TIMEOUT);
    EXPECT_EQ(get(looking).error(), (TurnIoError{TurnIoErrorKind::TimedOut, "TURN DNS lookup timed out"}));
    // Releases the abandoned look-up so that its coroutine can run to its end.
    answer->try_send(boost::system::error_code{});

    // The system resolver by default.
    auto resolving = start(executor_.tasks(), TurnStream::open("127.0.0.1", peer_.port(), false, settings()));
    EXPECT_TRUE(get(resolving));
}

class TurnStreamTlsTest : public TurnStreamTest {
protected:
    // Runs before each test body, so settings() hands out a context that trusts the test CA and no
    // longer a null one.
    void SetUp() override {
        auto made = web::make_tls_context({certificates_.ca_file});
        ASSERT_TRUE(made);
        tls_ = *made;
    }

    // Uses get() and not drive(): the manual clock stands still, so no time limit can end a
    // handshake that is merely slow.
    OpenResult open_tls(const std::string& host, std::uint16_t port) {
        auto opening = start(executor_.tasks(), TurnStream::open(host, port, true, settings()));
        return get(opening);
    }

    test::TestCertificates certificates_;
};

TEST_F(TurnStreamTlsTest, OffersStunTurnNamesTheServerAndCarriesFramesInsideTls) {
    test::TlsTurnPeer server(certificates_.server_cert, certificates_.server_key);
    auto opened = open_tls("localhost", server.port());
    ASSERT_TRUE(opened) << opened.error().text;
    // The client may finish its side before the server thread has recorded anything. The ALPN list
    // and the server name are complete once this flag is set.
    ASSERT_TRUE(test::eventually([&] { return server.handshake_done(); }));
    EXPECT_EQ(server.offered_alpn(), (std::vector<std::string>{"stun.turn"}));
    EXPECT_EQ(server.server_name(), "localhost");
    auto& stream = **opened;
    Bytes buffer(TURN_TEST_BUFFER);
    auto receiving = receive(stream, buffer);
    // The 5 bytes are padded to 8 on the wire, the peer echoes all 8, and the receive started
    // before the send returns 5 again.
    ASSERT_TRUE(send(stream, {0x40, 0x00, 0x00, 0x01, 0x5A}));
    auto got = get(receiving);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got)), (Bytes{0x40, 0x00, 0x00, 0x01, 0x5A}));
    close(stream);

    // An address literal is checked against the certificate's addresses and sends no server name.
    test::TlsTurnPeer by_address(certificates_.server_cert, certificates_.server_key);
    auto literal = open_tls("127.0.0.1", by_address.port());
    ASSERT_TRUE(literal) << literal.error().text;
    ASSERT_TRUE(test::eventually([&] { return by_address.handshake_done(); }));
    EXPECT_EQ(by_address.server_name(), "");
}

// Both certificates are offered to a client that asked for "localhost", so each row breaks one
// check: the name in the first, the issuer in the second.
TEST_F(TurnStreamTlsTest, RefusesAWrongHostNameAnUntrustedCaAndASilentServer) {
    const struct {
        const char* name;
        std::string cert;
        std::string key;
        std::string reason;
    } cases[] = {
        {"certificate for another name", certificates_.other_name_cert, certificates_.other_name_key, "hostname mismatch"},
        {"CA not trusted", certificates_.untrusted_cert, certificates_.untrusted_key, "unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TlsTurnPeer server(c.cert, c.key);
        auto opened = open_tls("localhost", server.port());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, TurnIoErrorKind::Other);
        // Matches parts of the text only, since the rest of the message comes from the TLS
        // library.
        EXPECT_NE(opened.error().text.find("certificate verify failed"), std::string::npos) << opened.error().text;
        EXPECT_NE(opened.error().text.find(c.reason), std::string::npos) << opened.error().text;
        // The client gives up on the certificate before it sends its Finished message, so the
        // server cannot complete its side.
        EXPECT_FALSE(server.handshake_done());
    }

    // A server that takes the connection and never answers the handshake.
    auto opening = start(executor_.tasks(), TurnStream::open("localhost", peer_.port(), true, settings()));
    // Once the ClientHello has come and the handshake's limit is the one sleep left.
    ASSERT_TRUE(test::eventually([&] {
        return !peer_.received().empty() && clock_->sleepers() == 1 &&
               clock_->next_deadline() == clock_->now() + TLS_HANDSHAKE_TIMEOUT;
    }));
    clock_->advance(TLS_HANDSHAKE_TIMEOUT);
    EXPECT_EQ(get(opening).error(), (TurnIoError{TurnIoErrorKind::TimedOut, "TURN TLS handshake timed out"}));
}

}  // namespace
}  // namespace tessel::rtc
