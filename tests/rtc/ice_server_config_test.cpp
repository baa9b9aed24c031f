// The default ICE list, its translation for the stack, the masking of URL credentials, and the error of a refused
// peer connection.
#include <gtest/gtest.h>

#include "async/executor.h"
#include "rtc/fake_peer_connection.h"
#include "rtc/run_task.h"
#include "rtc/stack/new_peer_connection.h"

namespace tessel::rtc {
namespace {

TEST(IceServers, DefaultListIsOneStunServerOnPort19302) {
    auto first = default_ice_servers();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].urls.size(), 1u);
    EXPECT_TRUE(first[0].urls[0].starts_with("stun:"));
    EXPECT_TRUE(first[0].urls[0].ends_with(":19302"));
    EXPECT_FALSE(first[0].username);
    EXPECT_FALSE(first[0].credential);
    auto second = default_ice_servers();
    second[0].urls.push_back("stun:other:1");
    EXPECT_EQ(default_ice_servers(), first);
}

TEST(IceServers, TranslationKeepsOrderAndEmptiesAbsentCredentials) {
    const std::vector<IceServerConfig> servers{
        {{"turn:relay.example:3478?transport=udp", "turns:relay.example:443?transport=tcp"}, "user", "secret"},
        {{"stun:stun.example:19302"}, std::nullopt, std::nullopt},
    };
    EXPECT_EQ(to_stack_ice_servers(servers),
              (std::vector<StackIceServer>{
                  {{"turn:relay.example:3478?transport=udp", "turns:relay.example:443?transport=tcp"}, "user", "secret"},
                  {{"stun:stun.example:19302"}, "", ""}}));
    EXPECT_TRUE(to_stack_ice_servers({}).empty());
}

TEST(IceServers, MasksUserAndPasswordInLoggedUrls) {
    const std::pair<const char*, const char*> cases[] = {
        {"turn://user:pass@relay.example:3478?transport=udp", "turn://***@relay.example:3478?transport=udp"},
        {"turns://a%40b:p%3Aw@relay.example:443", "turns://***@relay.example:443"},
        {"turn:user:pass@relay.example:3478", "turn:***@relay.example:3478"},
        {"stun://stun.example:19302", "stun://stun.example:19302"},
        {"stun:stun.example:19302", "stun:stun.example:19302"},
        {"turn:relay.example:3478?user=x@y", "turn:relay.example:3478?user=x@y"},
        {"no scheme", "no scheme"},
    };
    for (const auto& [url, masked] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(mask_url_credentials(url), masked);
    }
}

TEST(NewPeerConnection, PassesTheTranslatedListAndPrefixesTheStacksRefusal) {
    async::Executor executor(2);
    auto network = std::make_shared<test::FakeRtcNetwork>(executor.tasks());
    test::FakePeerConnectionFactory factory(network);
    const std::vector<IceServerConfig> servers{{{"turn:relay.example:3478"}, "u", std::nullopt}};

    auto made = test::run_task(executor.tasks(), new_peer_connection(factory, servers));
    ASSERT_TRUE(made && *made);
    ASSERT_EQ(factory.requests().size(), 1u);
    EXPECT_EQ(factory.requests()[0], (std::vector<StackIceServer>{{{"turn:relay.example:3478"}, "u", ""}}));

    factory.fail_next_create("bad ICE server URL");
    auto refused = test::run_task(executor.tasks(), new_peer_connection(factory, servers));
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error().display(), "audio stream error: new peer connection: bad ICE server URL");
}

}  // namespace
}  // namespace tessel::rtc
