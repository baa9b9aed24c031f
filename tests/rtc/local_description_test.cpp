// The local side as the handshake steps read it: the SDP or "no local description", the gathering notice (once,
// also when gathering ended before the wait), and the candidate summary of the manual commands' logs.
#include <gtest/gtest.h>

#include "async/executor.h"
#include "rtc/fake_peer_connection.h"
#include "rtc/run_task.h"
#include "rtc/stack/local_description.h"

namespace tessel::rtc {
namespace {

namespace asio = boost::asio;

TEST(SummarizeCandidates, CountsByTypeWithMdnsAmongHosts) {
    const std::pair<const char*, const char*> cases[] = {
        {"a=candidate:1 1 udp 1 abc.local 5000 typ host\r\n"
         "a=candidate:2 1 udp 1 10.0.0.1 5000 typ host\r\n"
         "a=candidate:3 1 udp 1 203.0.113.1 5000 typ srflx raddr 10.0.0.1 rport 5000\r\n"
         "a=candidate:4 1 udp 1 10.0.0.9 5000 typ prflx\r\n"
         "a=end-of-candidates\r\n",
         "host=2 mdns=1 srflx=1 relay=0 other=1"},
        {"", "host=0 mdns=0 srflx=0 relay=0 other=0"},
        {"   a=candidate:1 1 udp 1 10.0.0.1 5000 typ relay\r\n\ta=candidate:2 1 udp 1 x.local 1 typ host",
         "host=1 mdns=1 srflx=0 relay=1 other=0"},
        // "a=candidate:" alone is 12 characters long: it counts, as "other".
        {"a=candidate:\na=candidate:1 1 udp\na=cand\nv=0\n", "host=0 mdns=0 srflx=0 relay=0 other=2"},
    };
    for (const auto& [sdp, summary] : cases) {
        SCOPED_TRACE(sdp);
        EXPECT_EQ(summarize_candidates(sdp), summary);
    }
}

TEST(LocalDescription, NoneBeforeItIsSetThenTheSdpWithItsCandidate) {
    async::Executor executor(2);
    auto network = std::make_shared<test::FakeRtcNetwork>(executor.tasks());
    auto peer = network->make_peer({});
    auto before = test::run_task(executor.tasks(), local_description_sdp(*peer));
    ASSERT_TRUE(before && !*before);
    EXPECT_EQ(before->error().display(), "audio stream error: no local description");

    // Gathering ends before anybody waits: the notice is kept.
    auto gathered = gathering_complete_notifier(*peer, executor.tasks());
    auto offering = [&]() -> asio::awaitable<bool> {
        auto creating = peer->create_offer();
        auto offer = co_await std::move(creating);
        auto setting = peer->set_local_description(*offer);
        co_return static_cast<bool>(co_await std::move(setting));
    };
    auto offered = test::run_task(executor.tasks(), offering());
    ASSERT_TRUE(offered && *offered);
    ASSERT_TRUE(test::run_task(executor.tasks(), gathered->wait()));
    auto after = test::run_task(executor.tasks(), local_description_sdp(*peer));
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(summarize_candidates(**after), "host=1 mdns=0 srflx=0 relay=0 other=0");
}

TEST(LocalDescription, NoticeFiresWhenItsHandlerIsReplacedWithoutGathering) {
    async::Executor executor(2);
    auto network = std::make_shared<test::FakeRtcNetwork>(executor.tasks(), false);
    auto peer = network->make_peer({});
    auto gathered = gathering_complete_notifier(*peer, executor.tasks());
    peer->on_local_candidate({});
    EXPECT_TRUE(test::run_task(executor.tasks(), gathered->wait(), std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tessel::rtc
