// Our signalling socket against the test signalling service over real TLS: the service's certificate is trusted only
// through the configured test CA, a host hears of a guest's join, offers, answers and candidates are relayed with
// the join id, and a refused guest reads the service's reason.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/executor.h"
#include "rtc/run_task.h"
#include "rtc/signaling/signaling_socket.h"
#include "rtc/signaling/signaling_url.h"
#include "signaling_service.h"

namespace tessel::rtc {
namespace {

namespace asio = boost::asio;
using Kind = web::WebSocketMessage::Kind;

// One service lives for the whole suite, while the executor and strand are new for each test. Each
// test therefore uses a room code of its own, ROOM01 to ROOM04, so that a host left over from one
// test cannot take part in another.
struct SignalingSocketTest : ::testing::Test {
    static void SetUpTestSuite() { service = new test::TestSignalingService(); }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }

    // Has two layers of failure to tell apart: an empty outer optional means the task did not
    // finish in time, an error inside it means the connect itself failed. The checks are EXPECT
    // because gtest's ASSERT cannot be used in a function that returns a value, so callers must
    // assert that the pointer is not null.
    std::shared_ptr<SignalingSocket> open(const Expected<std::string, AudioError>& url, const std::string& ca) {
        EXPECT_TRUE(url);
        auto request = make_signaling_request(*url);
        EXPECT_TRUE(request);
        auto connector = secure_signaling_connector(web::TlsPolicy{ca});
        auto opened = test::run_task(strand, connector->connect(*request));
        EXPECT_TRUE(opened);
        if (!opened || !*opened) {
            last_error = opened ? opened->error() : "timed out";
            return nullptr;
        }
        return **opened;
    }
    // None covers both a read that timed out and a message the reader refuses, including the end
    // of the socket. A test that has to see the end calls read() itself and looks at the kind.
    std::optional<InMsg> next(SignalingSocket& socket) {
        auto message = test::run_task(strand, socket.read());
        if (!message) return std::nullopt;
        return parse_in_msg(*message);
    }
    // A failed ASSERT here leaves only this helper: the test is marked as failed but runs on to
    // its next line.
    void send(SignalingSocket& socket, const OutMsg& message) {
        auto sent = test::run_task(strand, send_out_msg(socket, message));
        ASSERT_TRUE(sent && *sent);
    }

    static test::TestSignalingService* service;
    async::Executor executor{2};
    // Built from the executor's tasks, so it must stay declared after the executor.
    asio::any_io_executor strand = asio::make_strand(executor.tasks());
    std::string last_error;
};
test::TestSignalingService* SignalingSocketTest::service = nullptr;

TEST_F(SignalingSocketTest, HostAndGuestAreRelayedWithTheJoinId) {
    const std::string hash(64, 'a');
    // The host must be in the room before the guest, who would otherwise be refused with
    // "no-host", and both must give the same hash.
    auto host = open(host_signaling_url(service->base(), "ROOM01", hash), service->ca_file());
    ASSERT_TRUE(host);
    auto guest = open(guest_signaling_url(service->base(), "ROOM01", hash), service->ca_file());
    ASSERT_TRUE(guest);

    auto read = next(*host);
    ASSERT_TRUE(read);
    const auto* join = std::get_if<JoinIn>(&*read);
    ASSERT_TRUE(join);
    // The service chooses the id, so the later expectations compare with the one read here, not
    // with a fixed text.
    const std::string join_id = join->join_id;
    send(*host, OfferOut{join_id, "p", "v=0"});
    auto offer = next(*guest);
    ASSERT_TRUE(offer);
    EXPECT_EQ(*offer, InMsg(OfferIn{join_id, "p", "v=0"}));

    // Neither message carries a join id when it leaves the guest, yet both must reach the host
    // with one, in the order they were sent.
    send(*guest, AnswerOut{"g", "v=1"});
    send(*guest, CandidateOut{std::nullopt, {"candidate:1", "0", 0, std::nullopt}});
    auto answer = next(*host);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, InMsg(AnswerIn{join_id, "g", "v=1"})) << "the service adds the join id";
    auto candidate = next(*host);
    ASSERT_TRUE(candidate);
    EXPECT_EQ(*candidate, InMsg(CandidateIn{join_id, {"candidate:1", "0", 0, std::nullopt}}));

    // The host leaves: the guest's socket stays, the host's next read after its close is the end.
    test::run_task(strand, host->close_message());
    auto ended = test::run_task(strand, host->read());
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->kind == Kind::Closed || ended->kind == Kind::Error);
}

TEST_F(SignalingSocketTest, RefusedGuestsReadTheReason) {
    auto host = open(host_signaling_url(service->base(), "ROOM02", ""), service->ca_file());
    ASSERT_TRUE(host);
    const struct {
        const char* room;
        std::string hash;
        // Both rows pass the URL checks (six characters from A-Z and 0-9, 64 lower-case hex
        // digits), so the refusal has to come from the service. The connect succeeds even then:
        // the reason arrives as an ordinary message, followed by the close.
        const char* reason;
    } cases[] = {{"NOROOM", "", "no-host"}, {"ROOM02", std::string(64, 'b'), "password"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto guest = open(guest_signaling_url(service->base(), c.room, c.hash), service->ca_file());
        ASSERT_TRUE(guest);
        auto refusal = next(*guest);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(*refusal, InMsg(ErrorIn{c.reason}));
        auto ended = test::run_task(strand, guest->read());
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->kind, Kind::Closed);
    }
}

TEST_F(SignalingSocketTest, TheServiceIsNotTrustedWithoutTheTestCa) {
    auto url = host_signaling_url(service->base(), "ROOM03", "");
    auto request = make_signaling_request(*url);
    ASSERT_TRUE(request);
    auto connector = secure_signaling_connector(web::TlsPolicy{});
    auto opened = test::run_task(strand, connector->connect(*request));
    // The task must finish with an error rather than time out, and the text below shows that TLS
    // stopped it, not an unreachable service.
    ASSERT_TRUE(opened);
    ASSERT_FALSE(*opened);
    EXPECT_NE(opened->error().find("TLS error"), std::string::npos) << opened->error();
}

TEST_F(SignalingSocketTest, AReadGivenUpTakesNoMessage) {
    auto host = open(host_signaling_url(service->base(), "ROOM04", ""), service->ca_file());
    ASSERT_TRUE(host);
    // A read abandoned after 50 ms (nothing has come), then a guest joins: the next read gets the join.
    auto abandoned = [&]() -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        using namespace asio::experimental::awaitable_operators;
        // The operator cancels whichever wait loses. Index 1 means the timer won and the read was
        // cancelled; index 0 would mean that the read ended first.
        auto racing = host->read() || timer.async_wait(asio::use_awaitable);
        auto result = co_await std::move(racing);
        co_return result.index() == 1;
    };
    ASSERT_EQ(test::run_task(strand, abandoned()), true);
    auto guest = open(guest_signaling_url(service->base(), "ROOM04", ""), service->ca_file());
    ASSERT_TRUE(guest);
    // Read raw instead of through next(), so that a failure can print the kind, data and error of
    // what came.
    auto raw = test::run_task(strand, host->read());
    ASSERT_TRUE(raw);
    auto join = parse_in_msg(*raw);
    ASSERT_TRUE(join) << int(raw->kind) << " " << raw->data << " " << raw->error;
    EXPECT_TRUE(std::holds_alternative<JoinIn>(*join));
}

}  // namespace
}  // namespace tessel::rtc
