// A hostile peer against a running tessel-cmd, by hand-carried codes inside a network namespace of the test's own
// (a veth pair with a private IPv4 address, since ICE skips loopback): Debian's headless chromium
// (chromium_hostile_peer.mjs) answers our offer and then floods from one peer what it can: identities that change
// at data-channel speed announcing 255 channels, frames on all 256 stream indexes every 20 ms, frames longer than
// any codec's frame and random Opus packets. Our memory, our speaker's blocks, the page's events and the log stay
// within the per-peer bounds while the mix plays on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/net_audio_frame.h"
#include "rtc/session/handshake_code.h"
#include "support/eventually.h"
#include "support/real_component.h"
#include "support/tool_run.h"
#include "webrtc_netns_support.h"

namespace tessel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The figures of the victim's log over a span: speaker seconds off their block rate, sink blocks over their budget,
// and the lines the peer's bad frames and bad messages caused.
struct LogFigures {
    std::size_t rate_anomalies = 0;
    long over_budget_blocks = 0;
    std::size_t decode_failures = 0;
    std::size_t queue_drops = 0;
};

long field_of(const std::string& message, const std::string& name) {
    const auto at = message.find(name + "=");
    return at == std::string::npos ? 0 : std::strtol(message.c_str() + at + name.size() + 1, nullptr, 10);
}

// The namespace's UDP counters (/proc/net/snmp): datagrams in and out, and those its sockets dropped.
json udp_counters() {
    std::ifstream in("/proc/self/net/snmp");
    std::string names, values, line;
    while (std::getline(in, line))
        if (line.starts_with("Udp: ")) (names.empty() ? names : values) = line.substr(5);
    json out = json::object();
    std::size_t n = 0, v = 0;
    while (n < names.size() && v < values.size()) {
        const std::size_t name_end = std::min(names.find(' ', n), names.size());
        const std::size_t value_end = std::min(values.find(' ', v), values.size());
        long value = 0;
        std::from_chars(values.data() + v, values.data() + value_end, value);
        out[names.substr(n, name_end - n)] = value;
        n = name_end + 1;
        v = value_end + 1;
    }
    return out;
}

LogFigures log_figures(ToolRun& run) {
    LogFigures out;
    for (const auto& entry : run.call("get_logs", json::object()).value("ok", json::array())) {
        const std::string message = entry.value("message", "");
        if (message.starts_with("output block rate anomaly")) ++out.rate_anomalies;
        if (message.starts_with("sink block processing time"))
            out.over_budget_blocks += field_of(message, "over_budget_blocks");
        if (message.starts_with("opus decode failed")) ++out.decode_failures;
        if (message.starts_with("dropping data-channel messages past the queue bound")) ++out.queue_drops;
    }
    return out;
}

class HostilePeer : public ::testing::Test {
protected:
    // Before any thread starts; the tools inherit the namespace.
    static void SetUpTestSuite() { ready_ = enter_test_namespace(); }
    void SetUp() override {
        ASSERT_TRUE(ready_) << "cannot make a network namespace (needs root and iproute2)";
        if (::access(TESSEL_UI_DIR "/node_modules/playwright-core/package.json", R_OK) != 0 ||
            ::access("/usr/bin/chromium", X_OK) != 0) {
            TESSEL_REAL_COMPONENT_MISSING("playwright-core (ui/node_modules) or /usr/bin/chromium is missing");
        }
        folder_ = fs::temp_directory_path() / ("tessel-hostile-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    void attack_once(const std::string& tone, const fs::path& victim_folder, bool& stalled);

    static inline bool ready_ = false;
    fs::path folder_;
};

// One connection and its flood: a fresh victim and peer. `stalled` says the association between chromium and
// webrtcbin stopped moving the flood (a stall of the two SCTP stacks under this flood's shape, seen on quiet and loaded
// machines alike with our threads idle and no datagram dropped); what else the run shows is then not checked.
void HostilePeer::attack_once(const std::string& tone, const fs::path& victim_folder, bool& stalled) {
    stalled = false;
    fs::create_directories(victim_folder);
    ToolRun victim(victim_folder);
    // The node's mix (every stream of every peer) plays on a speaker beside the run's own tone.
    const json graph = {
        {"nodes",
         {{{"id", "file"}, {"kind", "audioFile"}, {"data", {{"filePath", tone}, {"autoStart", true}, {"volume", 1.0}}}},
          webrtc_node("opus"),
          {{"id", "spk"}, {"kind", "speaker"}, {"data", {{"deviceId", "Virtual Speakers"}}}}}},
        {"edges",
         {{{"id", "1"}, {"source", "file"}, {"sourceHandle", "ch1"}, {"target", "w"}, {"targetHandle", "ch1"}},
          {{"id", "2"}, {"source", "file"}, {"target", "spk"}},
          {{"id", "3"}, {"source", "w"}, {"target", "spk"}}}}};
    ASSERT_TRUE(victim.call("start_pipeline", {{"pipelineId", "p"}, {"graph", graph}}).contains("ok"));

    const json app{{"nodeId", "w"}, {"opusBitrate", 96000}, {"opusApplication", "audio"}};
    const json offer = victim.call("webrtc_create_offer", app);
    ASSERT_TRUE(offer.contains("ok")) << offer.dump();
    const auto offer_text = rtc::decode_handshake_code(offer["ok"]["offerCode"].get<std::string>());
    ASSERT_TRUE(offer_text);
    const auto parsed = rtc::parse_offer_text(*offer_text);
    ASSERT_TRUE(parsed);

    ToolRun peer({"node", TESSEL_TESTS_DIR "/commands/chromium_hostile_peer.mjs", TESSEL_UI_DIR}, {});
    const std::string peer_id = "hostile00000000000000000";
    const json answer = peer.call("offer", {{"sdp", parsed->sdp}}, 60s);
    ASSERT_TRUE(answer.contains("ok")) << "chromium did not answer";
    const auto code = rtc::encode_handshake_code(
        rtc::format_answer_text(parsed->connection_id, peer_id, answer["ok"]["sdp"].get<std::string>()));
    ASSERT_TRUE(code);
    const json completed = victim.call("webrtc_complete_handshake", {{"nodeId", "w"}, {"answerCode", *code}});
    ASSERT_EQ(completed.value("ok", json("failed")), json(nullptr)) << completed.dump();
    ASSERT_FALSE(peer.event("open", 60s).is_null()) << "chromium's channels never opened";
    ASSERT_FALSE(victim.event("audio://webrtc_connected").is_null());

    // Ten quiet seconds first (the peer connected, sending nothing): how the run's speaker fares.
    ASSERT_TRUE(victim.call("clear_logs", json::object()).contains("ok"));
    ASSERT_TRUE(peer.call("quiet", {{"seconds", 10}}, 30s).contains("ok"));
    const long rss_before = victim.status("VmRSS");
    const LogFigures quiet = log_figures(victim);
    const std::size_t metas_before = victim.events("audio://webrtc_meta", 0, 0s).size();

    ASSERT_TRUE(victim.call("clear_logs", json::object()).contains("ok"));
    // At least 20 s and enough frames to show anything, however loaded the machine (its chromium then sends fewer
    // a second), within two minutes.
    const int least_seconds = 20;
    const int least_frames = 100000;
    const int limit = 120;
    // Fewer than one tick of frames a second over the last this many seconds: the association has stalled (a passing
    // run sends 50 a second; a stalled one starts at 9-13, then sends 0-2 a second, and may pick up again).
    const int stall = 30;
    json attacked;
    const json udp_before = udp_counters();
    std::atomic<bool> over{false};
    std::thread attacker([&] {
        attacked = peer.call("attack",
                             {{"seconds", least_seconds}, {"frames", least_frames}, {"limit", limit}, {"stall", stall}},
                             std::chrono::seconds(limit + 60));
        over = true;
    });
    long rss_most = rss_before;
    eventually([&] {
        rss_most = std::max(rss_most, victim.status("VmRSS"));
        return over.load();
    }, std::chrono::seconds(limit + 90));
    attacker.join();
    ASSERT_TRUE(attacked.contains("ok")) << "the attack did not end";
    attacked = attacked["ok"];
    const double seconds = attacked.value("seconds", 0.0);
    const LogFigures flood = log_figures(victim);
    const std::size_t metas = victim.events("audio://webrtc_meta", 0, 0s).size() - metas_before;
    const json stats = victim.call("webrtc_peer_stats", {{"nodeId", "w"}}).value("ok", json::object());
    const json udp_after = udp_counters();
    json udp = json::object();
    for (const auto& [name, value] : udp_after.items()) udp[name] = value.get<long>() - udp_before.value(name, 0L);
    std::printf("UDP during the attack: %s\n", udp.dump().c_str());
    std::printf("attack over %.1f s: %s; our RSS %ld KiB before, at most %ld KiB during; speaker: %zu rate anomalies "
                "and %ld blocks over budget quiet (10 s), %zu and %ld under attack; %zu meta events, %zu decode "
                "failure lines, %zu queue drop lines; stats %s\n",
                seconds, attacked.dump().c_str(), rss_before, rss_most, quiet.rate_anomalies, quiet.over_budget_blocks,
                flood.rate_anomalies, flood.over_budget_blocks, metas, flood.decode_failures, flood.queue_drops,
                stats.dump().c_str());

    if (attacked.value("stalled", false)) {
        stalled = true;
        return;
    }
    ASSERT_GE(attacked.value("frames", 0), least_frames) << "the peer sent too little to show anything";
    // What one peer can make us allocate: PEER_STREAMS_MAX streams, each with a decoder and one lane (the speaker's
    // plan reads the mix) of a 96000-sample ring and its converter, and two bounded message queues: within 48 MiB.
    EXPECT_LE(rss_most - rss_before, 48L * 1024) << "KiB";
    // The speaker keeps its blocks: no more seconds off its rate, nor blocks over budget, than a loaded machine
    // gives a quiet run now and then (a glitch or two).
    EXPECT_LE(flood.rate_anomalies, quiet.rate_anomalies + 2);
    EXPECT_LE(flood.over_budget_blocks, quiet.over_budget_blocks + 20);
    // One event a second at the most besides the growing intervals, and a log line at each power of two.
    EXPECT_LE(metas, std::size_t(seconds + 2 + 20));
    EXPECT_LE(flood.decode_failures, 20u);
    EXPECT_GT(stats.value(peer_id, json::object()).value("packets", 0), least_frames * 9 / 10);
    EXPECT_TRUE(victim.call("stop_pipeline", json::object()).contains("ok"));
}

TEST_F(HostilePeer, OnePeersFloodStaysWithinItsBoundsAndTheMixPlaysOn) {
    const std::string tone = (folder_ / "tone.wav").string();
    write_tone(tone, 1000.0, 120);
    // A stalled association moved too little to show anything; a fresh connection is tried, three at the most.
    const int attempts = 3;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        bool stalled = false;
        attack_once(tone, folder_ / ("victim-" + std::to_string(attempt)), stalled);
        if (HasFatalFailure() || !stalled) return;
        std::printf("attempt %d: the association stalled\n", attempt);
    }
    FAIL() << "the association stalled in every one of " << attempts << " connections";
}

}  // namespace
}  // namespace tessel::test
