// The ICE servers as webrtcbin takes them (one STUN server, TURN URIs with encoded credentials, "turns:" relays for
// the loopback bridge), the candidates a peer offers and the remote ".local" ones it drops.
#include <gtest/gtest.h>

#include "platform/gstreamer/webrtc_ice_settings.h"

namespace tessel::gstreamer {
namespace {

TEST(WebrtcbinIceServers, OneStunServerTurnWithEncodedCredentialsAndTlsRelaysForTheBridge) {
    const std::vector<rtc::StackIceServer> servers{
        {{"stun:stun.example:19302", "stun:second.example:3478"}, "", ""},
        {{"turn:relay.example:3478?transport=udp", "turn:relay.example:3478?transport=tcp",
          "turns:relay.example:443?transport=tcp"},
         "us:er@x",
         "p/ss word"},
        {{"stun:third.example:19302"}, "", ""},
    };
    auto ice = to_webrtcbin_ice_servers(servers);
    ASSERT_TRUE(ice) << ice.error();
    EXPECT_EQ(ice->stun_server, "stun://stun.example:19302");
    EXPECT_EQ(ice->turn_servers,
              (std::vector<std::string>{"turn://us%3Aer%40x:p%2Fss%20word@relay.example:3478?transport=udp",
                                        "turn://us%3Aer%40x:p%2Fss%20word@relay.example:3478?transport=tcp"}));
    EXPECT_EQ(ice->tls_relays, (std::vector<TlsRelay>{{"relay.example", 443, "us:er@x", "p/ss word"}}));
    EXPECT_EQ(bridge_turn_server(ice->tls_relays[0], 40001),
              "turn://us%3Aer%40x:p%2Fss%20word@127.0.0.1:40001?transport=tcp");
    ASSERT_EQ(ice->ignored.size(), 2u);
    EXPECT_EQ(ice->ignored[0], (std::pair<std::string, std::string>{"stun:second.example:3478",
                                                                     "only one STUN server is used"}));
    EXPECT_EQ(ice->ignored[1].first, "stun:third.example:19302");

    auto empty = to_webrtcbin_ice_servers({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->stun_server.empty());
    EXPECT_TRUE(empty->turn_servers.empty());
}

TEST(WebrtcbinIceServers, TurnsUrlsTakeTheirDefaultsAndUdpOnesAreUnhandled) {
    const struct {
        const char* url;
        std::optional<TlsRelay> relay;  // none: unhandled, written as `unhandled`
        const char* unhandled;
    } cases[] = {
        {"turns:relay.example", TlsRelay{"relay.example", 5349, "u", "p"}, ""},
        {"turns:relay.example:443", TlsRelay{"relay.example", 443, "u", "p"}, ""},
        {"turns:relay.example?transport=TCP", TlsRelay{"relay.example", 5349, "u", "p"}, ""},
        {"turns://[2001:db8::1]:5350?transport=tcp", TlsRelay{"2001:db8::1", 5350, "u", "p"}, ""},
        {"turns:relay.example?transport=udp", std::nullopt, "turns:relay.example:5349?transport=udp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto ice = to_webrtcbin_ice_servers({{{c.url}, "u", "p"}});
        ASSERT_TRUE(ice) << ice.error();
        EXPECT_TRUE(ice->turn_servers.empty());
        if (c.relay) {
            EXPECT_EQ(ice->tls_relays, std::vector<TlsRelay>{*c.relay});
            EXPECT_TRUE(ice->unhandled.empty());
        } else {
            EXPECT_TRUE(ice->tls_relays.empty());
            EXPECT_EQ(ice->unhandled, std::vector<std::string>{c.unhandled});
        }
    }
    for (const char* url : {"turns:relay.example:0", "turns:relay.example:65536", "turns:relay.example:",
                            "turns:relay.example?transport=sctp", "turns:[::1", "turns:relay.example:44x"}) {
        SCOPED_TRACE(url);
        auto ice = to_webrtcbin_ice_servers({{{url}, "u", "p"}});
        ASSERT_FALSE(ice);
        EXPECT_EQ(ice.error(), std::string("unsupported ICE server URL ") + url);
    }
}

TEST(WebrtcbinIceServers, RefusesUrlsItCannotUseAndMasksThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://relay.example", "unsupported ICE server URL http://relay.example"},
        {"turn:", "unsupported ICE server URL turn:"},
        {"turn://bob:secret@relay.example:3478", "unsupported ICE server URL turn://***@relay.example:3478"},
        {"relay.example", "unsupported ICE server URL relay.example"},
    };
    for (const auto& [url, error] : cases) {
        SCOPED_TRACE(url);
        auto ice = to_webrtcbin_ice_servers({{{url}, "u", "p"}});
        ASSERT_FALSE(ice);
        EXPECT_EQ(ice.error(), error);
    }
}

TEST(WebrtcbinCandidates, OnlyUdpIpv4IsOfferedAndLocalNamesAreDropped) {
    const struct {
        const char* candidate;
        bool udp_ipv4;
        bool mdns;
    } cases[] = {
        {"candidate:1 1 UDP 2015363327 10.77.0.1 40123 typ host", true, false},
        {"a=candidate:1 1 udp 2015363327 192.168.1.4 40123 typ host", true, false},
        {"candidate:2 1 TCP 1015021823 10.77.0.1 9 typ host tcptype active", false, false},
        {"candidate:3 1 UDP 2015363327 fe80::1 40123 typ host", false, false},
        {"candidate:4 1 udp 2113937151 0b7c1a56-3c51-4a5b-9b07-2b0f2e5d2e11.local 52000 typ host", false, true},
        {"candidate:4 1 udp 2113937151 HOST.LOCAL 52000 typ host", false, true},
        {"candidate:5 1 udp 1677729535 203.0.113.7 61000 typ srflx raddr 0.0.0.0 rport 0", true, false},
        {"candidate:6 1 udp", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.candidate);
        EXPECT_EQ(is_udp_ipv4_candidate(c.candidate), c.udp_ipv4);
        EXPECT_EQ(is_mdns_candidate(c.candidate), c.mdns);
    }
}

TEST(WebrtcbinCandidates, MdnsCandidateLinesAreStrippedFromRemoteSdp) {
    const std::string sdp =
        "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "a=candidate:1 1 udp 2113937151 abc.local 52000 typ host\r\n"
        "a=candidate:2 1 udp 2113937151 10.77.0.2 52000 typ host\r\n"
        "a=candidate:3 1 udp 2113937151 def.local 52001 typ host\n"
        "a=mid:0\r\n";
    std::size_t dropped = 0;
    EXPECT_EQ(strip_mdns_candidates(sdp, dropped),
              "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
              "a=candidate:2 1 udp 2113937151 10.77.0.2 52000 typ host\r\n"
              "a=mid:0\r\n");
    EXPECT_EQ(dropped, 2u);
}

}  // namespace
}  // namespace tessel::gstreamer
