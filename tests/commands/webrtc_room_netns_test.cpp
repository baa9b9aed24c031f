// Rooms between real peers: tessel-cmd runs as host and guests inside a network namespace of the test's own (a
// veth pair with a private IPv4 address, since ICE skips loopback), with the test signalling service
// (tests/support/signaling_service.py, secure WebSockets with a test CA) in the same namespace. A host's tone
// reaches two guests and each guest's tone the host; the host outlives the service's death and reconnects;
// the service's refusals reach the page; a flood of joins stays within the room's bounds; a room full of dead peers
// still takes a guest; the guest trickles its candidates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/wav_file.h"
#include "support/eventually.h"
#include "support/real_component.h"
#include "support/signaling_service.h"
#include "support/tool_run.h"
#include "webrtc_netns_support.h"

namespace tessel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string CODEC = "opus";
const json OPUS{{"opusBitrate", 96000}, {"opusApplication", "audio"}};

json with(json args, const json& more) {
    for (const auto& [key, value] : more.items()) args[key] = value;
    return args;
}

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// eventually() for conditions that ask a run or the service: asked every 50 ms, not at its own pace.
template <typename Pred>
bool polled(Pred condition, std::chrono::milliseconds limit) {
    auto next = Clock::now();
    return eventually([&] {
        if (Clock::now() < next) return false;
        next = Clock::now() + 50ms;
        return condition();
    }, limit);
}

// A run's graph: its tone into its WebRTC node (and a speaker, the clock of the run), and a take of the first
// channel of each named peer.
json room_graph(const std::string& tone, const std::vector<std::pair<std::string, std::string>>& takes) {
    json nodes = {{{"id", "file"}, {"kind", "audioFile"}, {"data", {{"filePath", tone}, {"autoStart", true}, {"volume", 1.0}}}},
                  webrtc_node(CODEC),
                  {{"id", "spk"}, {"kind", "speaker"}, {"data", {{"deviceId", "Virtual Speakers"}}}}};
    json edges = {{{"id", "e1"}, {"source", "file"}, {"sourceHandle", "ch1"}, {"target", "w"}, {"targetHandle", "ch1"}},
                  {{"id", "e2"}, {"source", "file"}, {"target", "spk"}}};
    int n = 0;
    for (const auto& [peer, take] : takes) {
        const std::string rec = "rec" + std::to_string(++n);
        nodes.push_back({{"id", rec},
                         {"kind", "fileRecording"},
                         {"data", {{"filePath", take}, {"format", {{"kind", "wav"}, {"bitDepth", "f32"}}},
                                   {"allowOverwrite", true}, {"channels", 1}}}});
        edges.push_back({{"id", "t" + std::to_string(n)}, {"source", "w"}, {"sourceHandle", "peer:" + peer + ":0"},
                         {"target", rec}});
    }
    return {{"nodes", nodes}, {"edges", edges}};
}

// A run's graph whose WebRTC node's mix (every peer of whatever room comes) is recorded: the graph a user starts
// before creating or joining a room.
json mixed_graph(const std::string& tone, const std::string& take) {
    json graph = room_graph(tone, {});
    graph["nodes"].push_back({{"id", "rec"},
                              {"kind", "fileRecording"},
                              {"data", {{"filePath", take}, {"format", {{"kind", "wav"}, {"bitDepth", "f32"}}},
                                        {"allowOverwrite", true}, {"channels", 1}}}});
    graph["edges"].push_back({{"id", "mix"}, {"source", "w"}, {"target", "rec"}});
    return graph;
}

class RoomTools : public ::testing::Test {
protected:
    // Before any thread starts: the tools and the service inherit the namespace.
    static void SetUpTestSuite() {
        ready_ = enter_test_namespace();
        if (!ready_) return;
        try {
            service_ = new TestSignalingService("127.0.0.1");
        } catch (const std::exception& e) {
            service_problem_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(ready_) << "cannot make a network namespace (needs root and iproute2)";
        if (!service_) {
            TESSEL_REAL_COMPONENT_MISSING("the test signalling service (python3-websockets) cannot start: " +
                                          service_problem_);
        }
        // A test that killed the service leaves it running again for the next.
        if (!service_->running()) service_->resume();
        folder_ = fs::temp_directory_path() /
                  ("tessel-rooms-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override {
        tools_.clear();
        fs::remove_all(folder_);
    }

    ToolRun& tool(const std::string& name) {
        fs::create_directories(folder_ / name);
        tools_.push_back(std::make_unique<ToolRun>(
            folder_ / name, ToolRun::Environment{},
            std::vector<std::string>{"--signaling", service_->base(), "--signaling-ca", service_->ca_file()}));
        return *tools_.back();
    }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }
    // A run started with its open-descriptor limits at `soft` and `hard` (the desktop's usual 1,024), as a user's
    // session starts it.
    ToolRun& limited_tool(const std::string& name, int soft, int hard) {
        fs::create_directories(folder_ / name);
        tools_.push_back(std::make_unique<ToolRun>(
            std::vector<std::string>{"prlimit", "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard), "--",
                                     TESSEL_CMD, "--virtual", "--signaling", service_->base(), "--signaling-ca",
                                     service_->ca_file()},
            ToolRun::Environment{{"XDG_DATA_HOME", (folder_ / name).string()}}, ToolProcess::Errors::dropped));
        return *tools_.back();
    }
    // The soft limit of open descriptors of a run, from /proc; -1 when unread.
    static long open_files_limit(ToolRun& run) {
        std::ifstream limits("/proc/" + std::to_string(run.pid()) + "/limits");
        for (std::string line; std::getline(limits, line);)
            if (line.rfind("Max open files", 0) == 0) return std::strtol(line.c_str() + 14, nullptr, 10);
        return -1;
    }
    static long open_files(ToolRun& run) {
        long n = 0;
        std::error_code error;
        for (auto it = fs::directory_iterator("/proc/" + std::to_string(run.pid()) + "/fd", error);
             !error && it != fs::directory_iterator(); it.increment(error))
            ++n;
        return n;
    }

    // Debian's headless chromium as a room's peer (tests/commands/chromium_room_peer.mjs), trusting the service's
    // own key only.
    static bool chromium_missing() {
        return ::access(TESSEL_UI_DIR "/node_modules/playwright-core/package.json", R_OK) != 0 ||
               ::access("/usr/bin/chromium", X_OK) != 0;
    }
    ToolRun& chromium(const std::string& role, const std::string& code, const std::string& password_hash) {
        const std::string pem = (fs::path(service_->ca_file()).parent_path() / "server.pem").string();
        const std::string command = "openssl x509 -in '" + pem +
                                    "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary "
                                    "| base64";
        std::string pin = command_output(command).out;
        while (!pin.empty() && std::isspace(static_cast<unsigned char>(pin.back()))) pin.pop_back();
        EXPECT_FALSE(pin.empty()) << "no key pin for " << pem;
        tools_.push_back(std::make_unique<ToolRun>(
            std::vector<std::string>{"node", TESSEL_TESTS_DIR "/commands/chromium_room_peer.mjs", TESSEL_UI_DIR, role,
                                     service_->base(), code, password_hash, pin},
            ToolRun::Environment{}));
        return *tools_.back();
    }

    static bool room_listed(const std::string& code) {
        const json rooms = service_->control("stats")["rooms"];
        return std::find(rooms.begin(), rooms.end(), code) != rooms.end();
    }
    // A hosted room's code, once the service lists the room.
    std::string create_room(ToolRun& host, const std::string& password_hash) {
        const json created = host.call("webrtc_create_room", with(OPUS, {{"nodeId", "w"}, {"profile", "collaborator"},
                                                                         {"passwordHash", password_hash}}));
        EXPECT_TRUE(created.contains("ok") && created["ok"].is_string()) << created.dump();
        const std::string code = created.value("ok", json("")).get<std::string>();
        EXPECT_TRUE(polled([&] { return room_listed(code); }, 30s)) << "the host never reached the service";
        return code;
    }
    static json join(ToolRun& guest, const std::string& code, const std::string& password_hash) {
        return guest.call("webrtc_join_room",
                          with(OPUS, {{"nodeId", "w"}, {"roomCode", code}, {"passwordHash", password_hash}}));
    }
    // Joins and waits for the guest's connection; the host's peer id as the guest names it, and the time taken.
    struct Joined {
        std::string host_peer;
        std::chrono::milliseconds took{};
    };
    Joined join_and_connect(ToolRun& guest, const std::string& code, const std::string& password_hash) {
        const auto start = Clock::now();
        const json joined = join(guest, code, password_hash);
        EXPECT_EQ(joined.value("ok", json("failed")), json(nullptr)) << joined.dump();
        const json connected = guest.event("audio://webrtc_connected", 60s);
        Joined out;
        out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_FALSE(connected.is_null()) << "the guest never connected; its errors: "
                                          << json(guest.events("audio://webrtc_error", 0, 0s)).dump();
        if (!connected.is_null()) out.host_peer = connected["peerId"].get<std::string>();
        std::printf("join to connected: %lld ms\n", static_cast<long long>(out.took.count()));
        return out;
    }
    static void set_identity(ToolRun& run, const std::string& name) {
        const json set = run.call("webrtc_set_identity", with(OPUS, {{"nodeId", "w"}, {"name", name}, {"channels", 1},
                                                                     {"codec", CODEC}, {"profile", "collaborator"}}));
        EXPECT_EQ(set.value("ok", json("failed")), json(nullptr)) << set.dump();
    }
    static void start(ToolRun& run, const json& graph) {
        const json started = run.call("start_pipeline", {{"pipelineId", "p"}, {"graph", graph}});
        ASSERT_TRUE(started.contains("ok")) << started.dump();
    }
    // Log entries of a run whose message begins with `text`.
    static std::vector<json> logged(ToolRun& run, const std::string& text) {
        std::vector<json> found;
        const json logs = run.call("get_logs", json::object());
        for (const auto& entry : logs.value("ok", json::array()))
            if (entry["message"].get<std::string>().rfind(text, 0) == 0) found.push_back(entry);
        return found;
    }
    // The packets received from each peer so far.
    static std::map<std::string, long> packets(ToolRun& run) {
        std::map<std::string, long> out;
        const json stats = run.call("webrtc_peer_stats", {{"nodeId", "w"}}).value("ok", json::object());
        for (const auto& [peer, figures] : stats.items())
            out[peer] = figures.value("packets", 0L);
        return out;
    }
    static std::size_t peer_count(ToolRun& run) {
        const json state = run.call("webrtc_session_state", {{"nodeId", "w"}});
        return state.value("ok", json::object()).value("peers", json::array()).size();
    }
    // Three seconds in every take (f32 mono: 4 bytes a frame).
    static bool takes_grew(const std::vector<std::string>& takes) {
        return std::all_of(takes.begin(), takes.end(),
                           [](const std::string& take) { return fs::exists(take) && fs::file_size(take) > 3 * 48000 * 4; });
    }
    static void expect_tone(const std::string& take, double frequency, const std::string& who) {
        const WavData wav = read_wav(take);
        const ToneJudgement judged = judge_take_tail(wav, frequency, CODEC);
        EXPECT_GE(judged.held, 14) << who << " (" << frequency << " Hz): tenths (pitch/THD+N):" << judged.tenths;
    }

    static inline bool ready_ = false;
    static inline TestSignalingService* service_ = nullptr;
    static inline std::string service_problem_;
    fs::path folder_;
    std::vector<std::unique_ptr<ToolRun>> tools_;
};

TEST_F(RoomTools, TheHostsToneReachesBothGuestsAndEachGuestsToneReachesTheHost) {
    // A tone of its own per run, so that a stream taken for another's shows.
    const std::map<std::string, double> tones{{"host", 1000.0}, {"guest-1", 750.0}, {"guest-2", 1250.0}};
    for (const auto& [who, frequency] : tones) write_tone(path(who + ".wav"), frequency, 60);
    ToolRun& host = tool("host");
    ToolRun& guest1 = tool("guest-1");
    ToolRun& guest2 = tool("guest-2");
    set_identity(guest1, "guest-1");
    set_identity(guest2, "guest-2");
    const std::string hash(64, 'a');
    const std::string code = create_room(host, hash);
    ASSERT_FALSE(code.empty());

    const Joined joined1 = join_and_connect(guest1, code, hash);
    const Joined joined2 = join_and_connect(guest2, code, hash);
    ASSERT_FALSE(joined1.host_peer.empty());
    ASSERT_FALSE(joined2.host_peer.empty());
    // The host sees each guest connect under the guest's own id, and learns its name on "ctrl".
    const auto connected = host.events("audio://webrtc_connected", 2);
    ASSERT_EQ(connected.size(), 2u);
    const auto metas = host.events("audio://webrtc_meta", 2);
    ASSERT_EQ(metas.size(), 2u);
    std::map<std::string, std::string> guest_ids;  // name -> the id the host knows the guest by
    for (const auto& meta : metas) guest_ids[meta["name"]] = meta["peerId"];
    ASSERT_EQ(guest_ids.size(), 2u) << json(metas).dump();
    for (const auto& event : connected)
        EXPECT_TRUE(event["peerId"] == guest_ids["guest-1"] || event["peerId"] == guest_ids["guest-2"]) << event.dump();
    EXPECT_NE(joined1.host_peer, joined2.host_peer) << "one host peer per guest";
    EXPECT_EQ(peer_count(host), 2u);

    start(host, room_graph(path("host.wav"), {{guest_ids["guest-1"], path("host-from-1.wav")},
                                              {guest_ids["guest-2"], path("host-from-2.wav")}}));
    start(guest1, room_graph(path("guest-1.wav"), {{joined1.host_peer, path("guest-1-from-host.wav")}}));
    start(guest2, room_graph(path("guest-2.wav"), {{joined2.host_peer, path("guest-2-from-host.wav")}}));
    const std::vector<std::string> takes{path("host-from-1.wav"), path("host-from-2.wav"),
                                         path("guest-1-from-host.wav"), path("guest-2-from-host.wav")};
    ASSERT_TRUE(eventually([&] { return takes_grew(takes); }, 30s)) << "a take did not grow";
    for (ToolRun* run : {&host, &guest1, &guest2})
        ASSERT_TRUE(run->call("stop_pipeline", json::object()).contains("ok"));

    expect_tone(path("host-from-1.wav"), tones.at("guest-1"), "the host's take of guest 1");
    expect_tone(path("host-from-2.wav"), tones.at("guest-2"), "the host's take of guest 2");
    expect_tone(path("guest-1-from-host.wav"), tones.at("host"), "guest 1's take of the host");
    expect_tone(path("guest-2-from-host.wav"), tones.at("host"), "guest 2's take of the host");

    // Leaving ends the room at the service and tells both guests.
    ASSERT_EQ(host.call("webrtc_leave_room", {{"nodeId", "w"}}).value("ok", json("failed")), json(nullptr));
    EXPECT_TRUE(polled([&] { return !room_listed(code); }, 10s));
    EXPECT_FALSE(guest1.event("audio://webrtc_disconnected").is_null());
    EXPECT_FALSE(guest2.event("audio://webrtc_disconnected").is_null());
}

// Every other room test starts its pipelines once the peers are connected; a user starts it first. The host's and
// the guest's pipelines run before the room is created and joined (both leave any room first), then both run again
// before the host leaves for a second room on the same node, which the guest joins: each take of the mix holds the
// other's tone.
TEST_F(RoomTools, APipelineStartedBeforeTheRoomHearsEveryPeerOfEveryRoom) {
    write_tone(path("host.wav"), 1000.0, 120);
    write_tone(path("guest.wav"), 750.0, 120);
    ToolRun& host = tool("host");
    ToolRun& guest = tool("guest");
    // Three seconds of frames (one each 20 ms) from the peer of the current room, whatever its id.
    auto heard = [&](ToolRun& run) {
        return polled([&] {
            for (const auto& [peer, count] : packets(run))
                if (count >= 150) return true;
            return false;
        }, 60s);
    };
    for (const std::string room : {"first", "second"}) {
        SCOPED_TRACE(room + " room");
        start(host, mixed_graph(path("host.wav"), path(room + "-host-take.wav")));
        start(guest, mixed_graph(path("guest.wav"), path(room + "-guest-take.wav")));
        if (room == "second")
            ASSERT_EQ(host.call("webrtc_leave_room", {{"nodeId", "w"}}).value("ok", json("failed")), json(nullptr));
        const std::string code = create_room(host, "");
        ASSERT_FALSE(code.empty());
        ASSERT_FALSE(join_and_connect(guest, code, "").host_peer.empty());
        ASSERT_TRUE(heard(host)) << "the host got no frames from the guest";
        ASSERT_TRUE(heard(guest)) << "the guest got no frames from the host";
        for (ToolRun* run : {&host, &guest}) ASSERT_TRUE(run->call("stop_pipeline", json::object()).contains("ok"));
        expect_tone(path(room + "-host-take.wav"), 750.0, "the host's take of the mix");
        expect_tone(path(room + "-guest-take.wav"), 1000.0, "the guest's take of the mix");
    }
}

TEST_F(RoomTools, TheHostRidesOutTheServicesDeathAndReconnects) {
    write_tone(path("host.wav"), 1000.0, 120);
    write_tone(path("guest.wav"), 750.0, 120);
    ToolRun& host = tool("host");
    ToolRun& guest = tool("guest");
    ToolRun& latecomer = tool("latecomer");
    const std::string code = create_room(host, "");
    ASSERT_FALSE(code.empty());
    const Joined joined = join_and_connect(guest, code, "");
    ASSERT_FALSE(joined.host_peer.empty());
    const json connected = host.event("audio://webrtc_connected");
    ASSERT_FALSE(connected.is_null());
    const std::string guest_id = connected["peerId"];
    start(host, room_graph(path("host.wav"), {{guest_id, path("host-take.wav")}}));
    start(guest, room_graph(path("guest.wav"), {{joined.host_peer, path("guest-take.wav")}}));
    auto flowing = [&](long from_host, long from_guest) {
        return polled([&] { return packets(guest)[joined.host_peer] >= from_host && packets(host)[guest_id] >= from_guest; },
                      30s);
    };
    ASSERT_TRUE(flowing(50, 50)) << "no frames before the service went";

    // The service dies and is back at once: the host's session ends, and it reconnects a second later.
    service_->restart();
    std::vector<json> reconnects;
    ASSERT_TRUE(polled([&] { return (reconnects = logged(host, "signaling reconnect")).size() == 1; }, 15s));
    ASSERT_TRUE(polled([&] { return room_listed(code); }, 20s)) << "the host did not come back";
    const std::int64_t back_after = wall_ms() - reconnects[0]["at"].get<std::int64_t>();
    std::printf("room listed again %lld ms after \"signaling reconnect\"\n", static_cast<long long>(back_after));
    EXPECT_GE(back_after, 1000) << "the host reconnected without its pause";

    // The service stays away: the host's connects fail and back off while the peers' audio goes on.
    service_->kill();
    ASSERT_TRUE(polled([&] { return logged(host, "signaling reconnect").size() == 2; }, 15s));
    ASSERT_TRUE(polled([&] { return !logged(host, "signaling host connect failed; retrying").empty(); }, 15s));
    const long from_host = packets(guest)[joined.host_peer];
    const long from_guest = packets(host)[guest_id];
    // Three seconds of frames (one each 20 ms) both ways with no service, then the takes end: their last two
    // seconds were carried while it was gone.
    ASSERT_TRUE(flowing(from_host + 150, from_guest + 150)) << "the audio stopped with the service";
    for (ToolRun* run : {&host, &guest}) ASSERT_TRUE(run->call("stop_pipeline", json::object()).contains("ok"));
    EXPECT_TRUE(logged(host, "signaling host connect failed; retrying").size() >= 1);
    expect_tone(path("host-take.wav"), 750.0, "the host's take of the guest");
    expect_tone(path("guest-take.wav"), 1000.0, "the guest's take of the host");
    EXPECT_TRUE(host.events("audio://webrtc_disconnected", 0, 0s).empty());
    EXPECT_TRUE(guest.events("audio://webrtc_disconnected", 0, 0s).empty());

    // Back again: the host's next round finds it, and a new guest joins the same room.
    service_->resume();
    ASSERT_TRUE(polled([&] { return room_listed(code); }, 60s)) << "the host did not come back";
    ASSERT_FALSE(join_and_connect(latecomer, code, "").host_peer.empty());
    EXPECT_TRUE(polled([&] { return peer_count(host) == 2; }, 10s));
}

TEST_F(RoomTools, TheServicesRefusalsReachThePage) {
    ToolRun& host = tool("host");
    ToolRun& guest = tool("guest");
    const std::string hash(64, 'b');
    const std::string code = create_room(host, hash);
    ASSERT_FALSE(code.empty());
    struct Case {
        const char* what;
        std::string code, hash, control, error;
    };
    const Case cases[] = {
        {"a room nobody hosts", code == "NOROOM" ? "NOROM2" : "NOROOM", hash, "",
         "audio stream error: signaling: room not found"},
        {"another password", code, std::string(64, 'c'), "", "audio stream error: signaling: wrong password"},
        {"no password", code, "", "", "audio stream error: signaling: wrong password"},
        {"a room that refuses guests", code, hash, "refuse " + code, "audio stream error: signaling: rejected by room"},
        {"a code the service never sees", "ab/?x=", hash, "",
         "audio stream error: room code must be six characters from A-Z and 0-9"},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.control.empty()) service_->control(c.control);
        ASSERT_EQ(join(guest, c.code, c.hash).value("ok", json("failed")), json(nullptr));
        const auto errors = guest.events("audio://webrtc_error", ++seen);
        ASSERT_EQ(errors.size(), seen);
        EXPECT_EQ(errors.back(), (json{{"nodeId", "w"}, {"error", c.error}}));
    }
    EXPECT_EQ(peer_count(host), 0u);
    EXPECT_EQ(peer_count(guest), 0u);
    EXPECT_TRUE(guest.events("audio://webrtc_connected", 0, 0s).empty());
}

TEST_F(RoomTools, AFloodOfJoinsStaysWithinTheRoomsBounds) {
    ToolRun& host = tool("host");
    ToolRun& guest = tool("guest");
    const std::string code = create_room(host, "");
    ASSERT_FALSE(code.empty());
    ASSERT_TRUE(host.call("clear_logs", json::object()).contains("ok"));
    const long rss_before = host.status("VmRSS");
    const long threads_before = host.status("Threads");

    // A thousand joins nobody will answer, as fast as the service can send them.
    ASSERT_EQ(service_->control("flood " + code + " 1000")["joins"].get<int>() >= 1000, true);
    std::size_t most_peers = 0;
    long most_threads = 0;
    std::size_t offered = 0, dropped = 0, failed = 0;
    const bool served = polled([&] {
        most_peers = std::max(most_peers, peer_count(host));
        most_threads = std::max(most_threads, host.status("Threads"));
        offered = logged(host, "trickle offer ready").size();
        dropped = logged(host, "room is full; join dropped").size();
        failed = logged(host, "create offer for join").size();
        return offered + dropped + failed >= 1000;
    }, 180s);
    const long rss_peak = host.status("VmHWM");
    std::printf("flood: %zu offered, %zu dropped, %zu failed; at most %zu peers, %ld threads (%ld before); "
                "peak RSS %ld KiB (%ld before)\n",
                offered, dropped, failed, most_peers, most_threads, threads_before, rss_peak, rss_before);
    ASSERT_TRUE(served) << "the host did not get through the joins";
    EXPECT_LE(most_peers, 32u);
    EXPECT_LE(offered, 64u) << "more offers than the room holds peers (an expiry may free some)";
    EXPECT_GE(dropped, 900u);
    // What the room's peers cost at most, whatever the number of joins: 32 peers within 4 MiB and 12 threads
    // each (about 1 MiB and 8 threads on this stack).
    EXPECT_LE(rss_peak - rss_before, 32L * 4 * 1024);
    EXPECT_LE(most_threads - threads_before, 32L * 12);

    // Nobody answers: the offers expire at the first ping 30 s after them and take their peers along, and the
    // room has room for a real guest again.
    ASSERT_TRUE(polled([&] { return peer_count(host) == 0; }, 90s)) << "the unanswered peers stayed";
    // Their connections are closed, not just unlisted: their threads end.
    long threads_after = 0;
    EXPECT_TRUE(polled([&] { return (threads_after = host.status("Threads")) <= threads_before + 12; }, 20s))
        << threads_after << " threads, " << threads_before << " before the flood";
    ASSERT_FALSE(join_and_connect(guest, code, "").host_peer.empty());
    EXPECT_EQ(peer_count(host), 1u);
}

TEST_F(RoomTools, SixtyPendingOffersAtTheDesktopsDescriptorLimitLeaveRoomForANewGuest) {
    // Started below its hard limit, the run raises its soft limit to it.
    ToolRun& host = limited_tool("host", 512, 1024);
    ToolRun& guest = tool("guest");
    const std::string code = create_room(host, "");
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(open_files_limit(host), 1024);
    const long threads_before = host.status("Threads");
    const long files_before = open_files(host);

    // Offers nobody answers, each holding a peer connection (about 23 descriptors and 8 threads on this stack):
    // without bounds the 45th used to end the process.
    std::size_t made = 0;
    std::vector<std::string> refusals;
    long most_files = 0;
    for (int i = 0; i < 60; ++i) {
        const json offered = host.call("webrtc_create_offer", with(OPUS, {{"nodeId", "w"}}));
        ASSERT_FALSE(offered.is_null()) << "offer " << i << " had no answer: the run died";
        if (offered.contains("ok")) ++made;
        else refusals.push_back(offered.value("err", ""));
        most_files = std::max(most_files, open_files(host));
    }
    std::printf("60 offers: %zu pending, %zu refused; descriptors %ld before, at most %ld; threads %ld before, %ld after\n",
                made, refusals.size(), files_before, most_files, threads_before, host.status("Threads"));
    EXPECT_EQ(made, 16u);
    ASSERT_EQ(refusals.size(), 44u);
    EXPECT_EQ(refusals.front(), "audio stream error: too many pending offers for w (at most 16): complete one with "
                                "its answer code or wait until one expires");
    EXPECT_LT(most_files, 1024 - 128);

    // The room still takes a guest, in time.
    const Joined joined = join_and_connect(guest, code, "");
    ASSERT_FALSE(joined.host_peer.empty());
    EXPECT_LT(joined.took, 35s);
    EXPECT_EQ(peer_count(host), 17u);
}

TEST_F(RoomTools, ARoomLeftFullOfDeadPeersStillTakesANewGuest) {
    ToolRun& host = tool("host");
    ToolRun& guest = tool("guest");
    const std::string code = create_room(host, "");
    ASSERT_FALSE(code.empty());
    // 32 joins nobody will answer fill the room.
    service_->control("flood " + code + " " + std::to_string(32));
    ASSERT_TRUE(polled([&] { return logged(host, "trickle offer ready").size() == 32; }, 60s));
    EXPECT_EQ(peer_count(host), 32u);

    // A guest the full room cannot take is told so, instead of waiting for an offer that never comes.
    ASSERT_EQ(join(guest, code, "").value("ok", json("failed")), json(nullptr));
    const json refused = guest.event("audio://webrtc_error", 20s);
    EXPECT_EQ(refused, (json{{"nodeId", "w"}, {"error", "audio stream error: signaling: rejected by room"}}));

    // The service drops the host: the joins of that session can never be answered, so their peers go with it, and
    // the guest gets in at once after the reconnect, long before an offer's 30 s would have run out.
    const auto dropped = Clock::now();
    service_->restart();
    ASSERT_TRUE(polled([&] { return !logged(host, "signaling reconnect").empty(); }, 15s));
    ASSERT_TRUE(polled([&] { return room_listed(code); }, 20s)) << "the host did not come back";
    EXPECT_TRUE(polled([&] { return peer_count(host) == 0; }, 10s)) << "the dead peers stayed";
    const Joined joined = join_and_connect(guest, code, "");
    ASSERT_FALSE(joined.host_peer.empty());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dropped);
    std::printf("full room of dead peers: the new guest connected %lld ms after the service dropped the host\n",
                static_cast<long long>(took.count()));
    EXPECT_LT(took, 25s);
    EXPECT_EQ(peer_count(host), 1u);
}

// The guest trickles its own candidates as well as putting them in its answer: with the answer held 3 s by the
// service, its "candidate" messages still reach the host, and the pair connects.
TEST_F(RoomTools, TheGuestTricklesItsCandidates) {
    ToolRun& host = tool("host");
    ToolRun& guest = tool("guest");
    const std::string code = create_room(host, "");
    ASSERT_FALSE(code.empty());
    const int before = service_->control("hold " + code + " 3000")["guestCandidates"].get<int>();
    const Joined joined = join_and_connect(guest, code, "");
    ASSERT_FALSE(joined.host_peer.empty());
    EXPECT_GE(joined.took, 3000ms) << "the answer was not held";
    const int sent = service_->control("stats")["guestCandidates"].get<int>() - before;
    std::printf("the guest trickled %d candidates\n", sent);
    EXPECT_GE(sent, 1);
}

TEST_F(RoomTools, ChromiumJoinsOurRoomAndEachHearsTheOther) {
    if (chromium_missing()) {
        TESSEL_REAL_COMPONENT_MISSING("playwright-core (ui/node_modules) or /usr/bin/chromium is missing");
    }
    write_tone(path("host.wav"), 1000.0, 60);
    ToolRun& host = tool("host");
    const std::string code = create_room(host, "");
    ASSERT_FALSE(code.empty());
    ToolRun& browser = chromium("guest", code, "");
    const json open = browser.event("open", 90s);
    ASSERT_FALSE(open.is_null()) << "chromium's \"audio\" channel never opened";
    const json connected = host.event("audio://webrtc_connected");
    ASSERT_FALSE(connected.is_null());
    EXPECT_EQ(connected["peerId"], open["ownId"]) << "the host names the guest by the id of its answer";
    EXPECT_EQ(host.event("audio://webrtc_meta"),
              (json{{"nodeId", "w"}, {"peerId", open["ownId"]}, {"name", "Chromium guest"}, {"channels", 1}}))
        << (browser.event("ctrlOpen", 1s).is_null() ? "chromium's \"ctrl\" channel never opened"
                                                    : "chromium's \"ctrl\" channel opened");

    start(host, room_graph(path("host.wav"), {{open["ownId"].get<std::string>(), path("host-take.wav")}}));
    const json frames = browser.event("frames");
    EXPECT_EQ(frames, (json{{"count", 100}, {"codec", 2}, {"inOrder", true}})) << "the host's Opus frames";
    ASSERT_TRUE(eventually([&] { return takes_grew({path("host-take.wav")}); }, 30s)) << "the take did not grow";
    ASSERT_TRUE(host.call("stop_pipeline", json::object()).contains("ok"));
    expect_tone(path("host-take.wav"), 600.0, "the host's take of chromium");
}

TEST_F(RoomTools, OurGuestJoinsARoomChromiumHostsAndEachHearsTheOther) {
    if (chromium_missing()) {
        TESSEL_REAL_COMPONENT_MISSING("playwright-core (ui/node_modules) or /usr/bin/chromium is missing");
    }
    const std::string code = "CHROM1";
    ToolRun& browser = chromium("host", code, "");
    ASSERT_TRUE(polled([&] { return room_listed(code); }, 90s)) << "chromium never hosted its room";
    write_tone(path("guest.wav"), 750.0, 60);
    ToolRun& guest = tool("guest");
    set_identity(guest, "tessel guest");
    const Joined joined = join_and_connect(guest, code, "");
    ASSERT_FALSE(joined.host_peer.empty());
    const json open = browser.event("open");
    ASSERT_FALSE(open.is_null());
    EXPECT_EQ(open["ownId"], joined.host_peer) << "the guest names the host by the id of its offer";
    EXPECT_EQ(guest.event("audio://webrtc_meta"),
              (json{{"nodeId", "w"}, {"peerId", joined.host_peer}, {"name", "Chromium host"}, {"channels", 1}}))
        << (browser.event("ctrlOpen", 1s).is_null() ? "chromium's \"ctrl\" channel never opened"
                                                    : "chromium's \"ctrl\" channel opened");

    start(guest, room_graph(path("guest.wav"), {{joined.host_peer, path("guest-take.wav")}}));
    const json frames = browser.event("frames");
    EXPECT_EQ(frames, (json{{"count", 100}, {"codec", 2}, {"inOrder", true}})) << "the guest's Opus frames";
    ASSERT_TRUE(eventually([&] { return takes_grew({path("guest-take.wav")}); }, 30s)) << "the take did not grow";
    ASSERT_TRUE(guest.call("stop_pipeline", json::object()).contains("ok"));
    expect_tone(path("guest-take.wav"), 600.0, "the guest's take of chromium");
}

}  // namespace
}  // namespace tessel::test
