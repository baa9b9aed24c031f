// The signalling messages with their exact bytes: the URL forms and the refusal of codes and hashes that would
// change the URL, the strict InMsg reader, the compact OutMsg writer in its key order, and the local-candidate
// queue on the fake stack.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/executor.h"
#include "rtc/fake_peer_connection.h"
#include "rtc/run_task.h"
#include "rtc/signaling/candidate_outbox.h"
#include "rtc/signaling/host_signaling.h"
#include "rtc/signaling/local_candidates.h"
#include "rtc/signaling/signaling_messages.h"
#include "rtc/signaling/signaling_url.h"
#include "support/eventually.h"

namespace tessel::rtc {
namespace {

namespace asio = boost::asio;

// What a failed comparison shows of a message that was read.
std::string describe(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "none"; }

}  // namespace

void PrintTo(const InMsg& message, std::ostream* os) {
    struct Describe {
        std::ostream& os;
        void operator()(const JoinIn& m) const { os << "join " << m.join_id; }
        void operator()(const OfferIn& m) const { os << "offer " << describe(m.join_id) << " " << m.peer_id << " " << m.sdp; }
        void operator()(const AnswerIn& m) const { os << "answer " << m.join_id << " " << m.peer_id << " " << m.sdp; }
        void operator()(const CandidateIn& m) const {
            os << "candidate " << describe(m.join_id) << " " << m.candidate.candidate << " "
               << describe(m.candidate.sdp_mid) << " "
               << (m.candidate.sdp_mline_index ? std::to_string(*m.candidate.sdp_mline_index) : "none") << " "
               << describe(m.candidate.username_fragment);
        }
        void operator()(const ErrorIn& m) const { os << "error " << describe(m.reason); }
        void operator()(const OtherIn& m) const { os << "other " << m.type; }
    };
    std::visit(Describe{*os}, message);
}

namespace {

const std::string HASH = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(SignalingUrl, TheThreeFormsWithTheValuesAsTheyAre) {
    EXPECT_EQ(host_signaling_url("wss://sig.example", "AB12CD", "").value(),
              "wss://sig.example/ws/AB12CD?role=host&passwordHash=");
    EXPECT_EQ(host_signaling_url("wss://sig.example", "AB12CD", HASH).value(),
              "wss://sig.example/ws/AB12CD?role=host&passwordHash=" + HASH);
    EXPECT_EQ(dashboard_host_signaling_url("wss://sig.example", "ZZZZZ9", "", "staging").value(),
              "wss://sig.example/ws/ZZZZZ9?role=host&passwordHash=&profile=dashboard-input&aud=staging");
    EXPECT_EQ(guest_signaling_url("wss://sig.example:8443", "000000", HASH).value(),
              "wss://sig.example:8443/ws/000000?role=guest&passwordHash=" + HASH);
}

TEST(SignalingUrl, RefusesWhatWouldChangeTheAddress) {
    const std::string code_text = "audio stream error: room code must be six characters from A-Z and 0-9";
    const std::string hash_text = "audio stream error: password hash must be empty or 64 lower-case hexadecimal digits";
    const struct {
        const char* code;
        std::string hash;
        const std::string& error;
    } cases[] = {
        {"ab12cd", "", code_text},          // lower case
        {"AB12C", "", code_text},           // five
        {"AB12CDE", "", code_text},         // seven
        {"AB/2CD", "", code_text},          // a path separator
        {"AB?2CD", "", code_text},          // a query
        {"AB 2CD", "", code_text},
        {"", "", code_text},
        {"AB12CD", HASH.substr(1), hash_text},
        {"AB12CD", HASH + "0", hash_text},
        {"AB12CD", "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08", hash_text},
        {"AB12CD", HASH.substr(0, 63) + "&", hash_text},
        {"AB12CD", "&role=host", hash_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " / " + c.hash);
        for (auto url : {host_signaling_url("wss://s", c.code, c.hash), guest_signaling_url("wss://s", c.code, c.hash),
                         dashboard_host_signaling_url("wss://s", c.code, c.hash, "prod")}) {
            ASSERT_FALSE(url);
            EXPECT_EQ(url.error().display(), c.error);
        }
    }
    EXPECT_FALSE(dashboard_host_signaling_url("wss://s", "AB12CD", "", "Prod"));
    EXPECT_FALSE(dashboard_host_signaling_url("wss://s", "AB12CD", "", "prod&x=1"));
}

TEST(SignalingUrl, LoggedWithoutItsQuery) {
    EXPECT_EQ(signaling_url_for_log("wss://sig.example/ws/AB12CD?role=host&passwordHash=" + HASH),
              "wss://sig.example/ws/AB12CD");
    EXPECT_EQ(signaling_url_for_log("wss://sig.example/ws/AB12CD"), "wss://sig.example/ws/AB12CD");
}

TEST(InMsgReader, ReadsAndRefusesByTheRules) {
    const struct {
        const char* text;
        std::optional<InMsg> expected;
    } cases[] = {
        {R"({"type":"join","joinId":"j1","extra":{"deep":{"x":[1,2]}}})", JoinIn{"j1"}},
        {R"({"type":"offer","joinId":"j","peerId":"p","sdp":"v=0"})", OfferIn{"j", "p", "v=0"}},
        {R"( {"type":"candidate","candidate":"c","sdpMid":"0","sdpMLineIndex":65535,"usernameFragment":"u"} )",
         CandidateIn{std::nullopt, {"c", "0", 65535, "u"}}},
        {R"({"type":"candidate","candidate":"c","sdpMLineIndex":null,"sdpMid":null})",
         CandidateIn{std::nullopt, {"c", std::nullopt, std::nullopt, std::nullopt}}},
        {R"({"type":"error","reason":"password"})", ErrorIn{"password"}},
        {R"({"type":"whatever"})", OtherIn{"whatever"}},
        {R"({"type":"candidate","candidate":"c","sdpMLineIndex":65536})", std::nullopt},
        {R"({"type":"candidate","candidate":"c","sdpMLineIndex":-1})", std::nullopt},
        {R"({"type":"candidate","candidate":"c","sdpMLineIndex":1.5})", std::nullopt},
        {R"({"type":"candidate","candidate":"c","sdpMLineIndex":"1"})", std::nullopt},
        {R"({"joinId":"j"})", std::nullopt},
        {R"({"type":null})", std::nullopt},
        {R"({"type":"join","joinId":"a","joinId":"b"})", std::nullopt},
        {R"({"type":"join","type":"join"})", std::nullopt},
        {R"({"type":"join","joinId":5})", std::nullopt},
        {R"({"type":"join","joinId":"j"} x)", std::nullopt},
        {R"({"type":"join","joinId":"j"}{})", std::nullopt},
        {R"(["join"])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_in_msg(c.text), c.expected);
    }
}

// Each kind with each field it must have left out or null (none), at the bound of its values, and with the keys it
// does not use: a key of any kind keeps its JSON type and bound in every kind.
TEST(InMsgReader, EachKindRefusedWithoutTheFieldsItMustHave) {
    const struct {
        const char* text;
        std::optional<InMsg> expected;
    } cases[] = {
        {R"({"type":"join"})", std::nullopt},
        {R"({"type":"join","joinId":null})", std::nullopt},
        {R"({"type":"join","joinId":""})", JoinIn{""}},
        {R"({"type":"join","joinId":"j","sdp":5})", std::nullopt},
        {R"({"type":"join","joinId":"j","sdpMLineIndex":65536})", std::nullopt},
        {R"({"type":"join","joinId":"j","peerId":"p","sdp":"s","reason":"r"})", JoinIn{"j"}},

        {R"({"type":"offer","sdp":"v=0"})", std::nullopt},
        {R"({"type":"offer","peerId":null,"sdp":"v=0"})", std::nullopt},
        {R"({"type":"offer","peerId":"p"})", std::nullopt},
        {R"({"type":"offer","peerId":"p","sdp":null})", std::nullopt},
        {R"({"type":"offer","peerId":"p","sdp":["v=0"]})", std::nullopt},
        {R"({"type":"offer","peerId":"p","sdp":"v=0"})", OfferIn{std::nullopt, "p", "v=0"}},
        {R"({"type":"offer","peerId":"p","sdp":"v=0","candidate":"c","sdpMLineIndex":65535})",
         OfferIn{std::nullopt, "p", "v=0"}},

        {R"({"type":"answer","peerId":"p","sdp":"v=0"})", std::nullopt},  // as the guest writes it
        {R"({"type":"answer","joinId":null,"peerId":"p","sdp":"v=0"})", std::nullopt},
        {R"({"type":"answer","joinId":"j","sdp":"v=0"})", std::nullopt},
        {R"({"type":"answer","joinId":"j","peerId":"p"})", std::nullopt},
        {R"({"type":"answer","joinId":"j","peerId":"p","sdp":null})", std::nullopt},
        {R"({"type":"answer","joinId":"j","peerId":true,"sdp":"v=0"})", std::nullopt},
        {R"({"type":"answer","joinId":"j","peerId":"p","sdp":"v=0"})", AnswerIn{"j", "p", "v=0"}},

        {R"({"type":"candidate"})", std::nullopt},
        {R"({"type":"candidate","candidate":null,"joinId":"j"})", std::nullopt},
        {R"({"type":"candidate","joinId":"j","sdpMid":"0","sdpMLineIndex":0})", std::nullopt},
        {R"({"type":"candidate","candidate":1})", std::nullopt},
        {R"({"type":"candidate","candidate":"c","sdpMLineIndex":0})",
         CandidateIn{std::nullopt, {"c", std::nullopt, 0, std::nullopt}}},
        {R"({"type":"candidate","candidate":"c","joinId":"j","peerId":"p","sdp":"s"})",
         CandidateIn{"j", {"c", std::nullopt, std::nullopt, std::nullopt}}},
        {R"({"type":"candidate","candidate":"","usernameFragment":"u","sdpMLineIndex":65535})",
         CandidateIn{std::nullopt, {"", std::nullopt, 65535, "u"}}},
        {R"({"type":"candidate","candidate":"c","sdpMLineIndex":65536})", std::nullopt},
        {R"({"type":"candidate","candidate":"c","usernameFragment":0})", std::nullopt},

        {R"({"type":"error"})", ErrorIn{std::nullopt}},
        {R"({"type":"error","reason":null,"joinId":"j"})", ErrorIn{std::nullopt}},
        {R"({"type":"error","reason":""})", ErrorIn{""}},
        {R"({"type":"error","reason":5})", std::nullopt},
        {R"({"type":"error","reason":"password","sdpMLineIndex":-1})", std::nullopt},

        {R"({"type":"Join","joinId":"j"})", OtherIn{"Join"}},
        {R"({"type":"","peerId":"p"})", OtherIn{""}},
        {R"({"type":"bye","sdpMLineIndex":65536})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_in_msg(c.text), c.expected);
    }
}

TEST(InMsgReader, BinaryPayloadsReadAsTextWhenTheyAreUtf8) {
    using Kind = web::WebSocketMessage::Kind;
    const std::string join = R"({"type":"join","joinId":"j"})";
    EXPECT_EQ(parse_in_msg({Kind::Text, join, {}}), InMsg(JoinIn{"j"}));
    EXPECT_EQ(parse_in_msg({Kind::Binary, join, {}}), InMsg(JoinIn{"j"}));
    EXPECT_EQ(parse_in_msg({Kind::Binary, std::string(R"({"type":"join","joinId":"\xff"})"), {}}), std::nullopt);
    EXPECT_EQ(parse_in_msg({Kind::Closed, join, {}}), std::nullopt);
    EXPECT_EQ(parse_in_msg({Kind::Error, join, "x"}), std::nullopt);
}

TEST(OutMsgWriter, CompactInItsKeyOrderWithAbsentValuesLeftOut) {
    const struct {
        OutMsg message;
        const char* bytes;
    } cases[] = {
        {CandidateOut{"j1", {"candidate:1 1 udp 1 10.0.0.1 5000 typ host", std::nullopt, std::nullopt, std::nullopt}},
         R"({"type":"candidate","joinId":"j1","candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host"})"},
        {AnswerOut{"a23456789012345678901234", "v=0\r\n"},
         R"({"type":"answer","peerId":"a23456789012345678901234","sdp":"v=0\r\n"})"},
        {OfferOut{"j", "p", "s"}, R"({"type":"offer","joinId":"j","peerId":"p","sdp":"s"})"},
        // Every key a candidate has.
        {CandidateOut{"j", {"c", "0", 0, "u"}},
         R"({"type":"candidate","joinId":"j","candidate":"c","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"u"})"},
        {CandidateOut{std::nullopt, {"c", std::nullopt, 65535, std::nullopt}},
         R"({"type":"candidate","candidate":"c","sdpMLineIndex":65535})"},
        {CandidateOut{std::nullopt, {"c", "0", std::nullopt, "u"}},
         R"({"type":"candidate","candidate":"c","sdpMid":"0","usernameFragment":"u"})"},
        {RefusalOut{"late"}, R"({"type":"error","joinId":"late"})"},
        {OfferOut{"j\"", "p\\", "x\"y"}, R"({"type":"offer","joinId":"j\"","peerId":"p\\","sdp":"x\"y"})"},
        {AnswerOut{"p", std::string("\xff")}, "{\"type\":\"answer\",\"peerId\":\"p\",\"sdp\":\"\xef\xbf\xbd\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(write_out_msg(c.message), c.bytes);
    }
}

// What each side writes, read back as the other side reads it before the service relays it: the guest's answer
// lacks the join id the service adds, and the host's refusal reads as an error without a reason.
TEST(OutMsgWriter, WhatIsWrittenReadsBackAsTheSameValues) {
    const struct {
        const char* name;
        OutMsg out;
        std::optional<InMsg> in;
    } cases[] = {
        {"candidate", CandidateOut{"j", {"c", "0", 7, "u"}}, CandidateIn{"j", {"c", "0", 7, "u"}}},
        {"guest's candidate", CandidateOut{std::nullopt, {"c", std::nullopt, std::nullopt, std::nullopt}},
         CandidateIn{std::nullopt, {"c", std::nullopt, std::nullopt, std::nullopt}}},
        {"offer", OfferOut{"j", "p", "v=0"}, OfferIn{"j", "p", "v=0"}},
        {"answer", AnswerOut{"p", "v=0"}, std::nullopt},
        {"refusal", RefusalOut{"j"}, ErrorIn{std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_in_msg(write_out_msg(c.out)), c.in);
    }
}

struct LocalCandidates : ::testing::Test {
    async::Executor executor{2};
    std::shared_ptr<test::FakeRtcNetwork> network = std::make_shared<test::FakeRtcNetwork>(executor.tasks(), false);

    // Takes every candidate until the queue ends, or nothing when it does not end in time.
    std::optional<std::vector<CandidateInit>> drain(LocalCandidateQueue& queue) {
        auto all = [&queue]() -> asio::awaitable<std::vector<CandidateInit>> {
            std::vector<CandidateInit> got;
            while (auto candidate = co_await queue.next()) got.push_back(std::move(*candidate));
            co_return got;
        };
        return test::run_task(executor.tasks(), all(), std::chrono::seconds(5));
    }
    void offer(test::FakePeerConnection& peer) {
        auto offering = [&]() -> asio::awaitable<bool> {
            auto offer = co_await peer.create_offer();
            co_return static_cast<bool>(co_await peer.set_local_description(*offer));
        };
        ASSERT_EQ(test::run_task(executor.tasks(), offering()), true);
    }
};

TEST_F(LocalCandidates, DeliversTheGatheredCandidatesThenEnds) {
    auto peer = network->make_peer({});
    auto queue = subscribe_local_candidates(*peer, executor.tasks());
    offer(*peer);
    peer->complete_gathering();
    auto got = drain(*queue);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].candidate, peer->host_candidate());
}

// A wait for the candidates raced against a socket or a timer: a wait that loses the race must not have taken the
// candidate the race then drops, or that candidate is never trickled.
TEST_F(LocalCandidates, AWaitThatLosesARaceTakesNothing) {
    auto peer = network->make_peer({});
    auto queue = subscribe_local_candidates(*peer, executor.tasks());
    offer(*peer);
    peer->complete_gathering();
    auto racing = [&]() -> asio::awaitable<std::optional<CandidateInit>> {
        using namespace asio::experimental::awaitable_operators;
        for (int n = 0; n < 20; ++n) {
            auto race = queue->ready() || asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            co_await std::move(race);
        }
        // The candidate comes through the connection's event queue on another thread, maybe after all twenty
        // races under load; the end of gathering comes after it, so once the queue is ready it holds it.
        co_await queue->ready();
        co_return queue->try_next();
    };
    auto got = test::run_task(executor.tasks(), racing());
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((**got).candidate, peer->host_candidate());
    EXPECT_EQ(queue->try_next(), std::nullopt);
    EXPECT_TRUE(queue->finished());
}

// A room's event channel waits for the outbox's candidates in a race with the socket's events: when a message and a
// candidate arrive in the same moment and the socket wins, the candidate must still be in the outbox, or it is never
// trickled (the host loop's wait was once a receive on a channel, which had taken it). One worker, so the moment is the
// same in every run: the message's completion is queued before the candidate's.
TEST(CandidateOutboxTest, ACandidateThatArrivesAsTheSocketWinsIsKept) {
    async::Executor executor(1);
    using Socket = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
    Socket socket(executor.tasks(), 1);
    CandidateOutbox outbox(executor.tasks(), OUTGOING_CANDIDATES_MAX);
    auto loop = [&]() -> asio::awaitable<std::optional<CandidateOutbox::Entry>> {
        using namespace asio::experimental::awaitable_operators;
        // Runs once the race below waits: the message, then the candidate.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
                socket.try_send(boost::system::error_code{}, 1);
                // Named before it is awaited: this compiler destroys a temporary inside co_await twice.
                auto putting = outbox.put(CandidateOut{"j1", {"candidate:1", "0", 0, std::nullopt}});
                EXPECT_TRUE(co_await std::move(putting));
            },
            asio::detached);
        auto race = socket.async_receive(asio::as_tuple(asio::use_awaitable)) || outbox.ready();
        const auto won = co_await std::move(race);
        EXPECT_EQ(won.index(), 0u) << "the message came first";
        co_return outbox.try_take();
    };
    const auto taken = test::run_task(executor.tasks(), loop());
    ASSERT_TRUE(taken);
    ASSERT_TRUE(*taken) << "the candidate was lost with the race";
    EXPECT_EQ((*taken)->join_id, "j1");
    EXPECT_EQ((*taken)->candidate.candidate, "candidate:1");
    EXPECT_EQ(outbox.try_take(), std::nullopt);
}

// Beyond its capacity a forwarder waits for the loop to take one; closing the outbox ends every wait.
TEST(CandidateOutboxTest, AFullOutboxHoldsItsForwardersUntilATakeOrTheEnd) {
    async::Executor executor(1);
    CandidateOutbox outbox(executor.tasks(), 2);
    std::atomic<int> put{0};
    std::atomic<int> refused{0};
    for (int n = 0; n < 4; ++n)
        asio::co_spawn(
            executor.tasks(),
            [&, n]() -> asio::awaitable<void> {
                auto putting = outbox.put(CandidateOut{"j" + std::to_string(n), {"c", "0", 0, std::nullopt}});
                if (co_await std::move(putting)) ++put;
                else ++refused;
            },
            asio::detached);
    ASSERT_TRUE(test::eventually([&] { return put == 2; }));
    EXPECT_EQ(refused, 0);
    ASSERT_TRUE(outbox.try_take());
    EXPECT_TRUE(test::eventually([&] { return put == 3; })) << "a take makes room for one waiting forwarder";
    outbox.close();
    EXPECT_TRUE(test::eventually([&] { return refused == 1; })) << "the last forwarder gives up at the end";
    EXPECT_EQ(put, 3);
    EXPECT_EQ(outbox.try_take(), std::nullopt) << "nothing is left after the end";
}

TEST_F(LocalCandidates, EndsWhenTheHandlerIsReplacedOrTheConnectionGoes) {
    auto peer = network->make_peer({});
    auto queue = subscribe_local_candidates(*peer, executor.tasks());
    peer->on_local_candidate([](std::optional<CandidateInit>) -> asio::awaitable<void> { co_return; });
    auto got = drain(*queue);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());

    auto other = network->make_peer({});
    auto second = subscribe_local_candidates(*other, executor.tasks());
    other.reset();
    auto none = drain(*second);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tessel::rtc
