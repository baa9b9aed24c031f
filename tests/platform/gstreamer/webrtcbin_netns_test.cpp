// Two real webrtcbin peers in one process, inside a network namespace of the test's own whose virtual interface (a
// veth pair: not every kernel has the dummy kind) holds a private IPv4 address (ICE skips loopback): they connect by offer and answer, "audio" and "ctrl" open on
// both sides with their options, binary and text arrive in order (once connected, waking none of webrtcbin's
// receive queues or connection threads for each message), the local descriptions hold only UDP IPv4
// candidates, a remote ".local" candidate is dropped with a warning, a second answer is refused, and close() ends
// in Closed. Debian's headless chromium, as the answering peer, sees "audio" and "ctrl" ordered without
// retransmissions, answers a ping on "ctrl" and gets the audio frames in order; answering a node's session, it
// announces itself and says bye, and the events follow. With UDP to and from the peers' address dropped, two peers
// given only a "turns:" relay (Debian's coturn, TLS with a test CA) connect through it and carry the audio frames;
// and a room's guest reaches a host whose only ICE server is that relay, through the test signalling service,
// with UDP between the peers' own address dropped.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/strand.hpp>

#include "async/executor.h"
#include "async/one_shot.h"
#include "core/log.h"
#include "platform/gstreamer/webrtcbin_peer_connection.h"
#include "rtc/inbox.h"
#include "rtc/run_task.h"
#include "rtc/session/handshake_code.h"
#include "rtc/session/manual_handshake.h"
#include "rtc/session/session_registry.h"
#include "rtc/session/session_state_json.h"
#include "rtc/signaling/guest_signaling.h"
#include "rtc/signaling/host_signaling.h"
#include "rtc/signaling/room_task.h"
#include "rtc/signaling/signaling_socket.h"
#include "rtc/stack/new_peer_connection.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/https_test_server.h"
#include "support/real_component.h"
#include "support/recording_emitter.h"
#include "support/signaling_service.h"

namespace tessel {
namespace {

namespace asio = boost::asio;
using rtc::DataChannelState;
using rtc::PeerConnectionState;

constexpr const char* LOCAL_ADDRESS = "10.77.0.1";
constexpr const char* RELAY_ADDRESS = "10.77.0.2";

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class WebrtcbinPeers : public ::testing::Test {
protected:
    // Before any thread starts, so every thread of the test lives in the namespace.
    static void SetUpTestSuite() {
        log::set_console(false);
        ready_ = ::unshare(CLONE_NEWNET) == 0 && run("ip link set lo up") &&
                 run("ip link add tessel0 type veth peer name tessel1") &&
                 run(std::string("ip addr add ") + LOCAL_ADDRESS + "/24 dev tessel0") && run("ip link set tessel0 up") &&
                 run("ip link set tessel1 up");
    }
    void SetUp() override { ASSERT_TRUE(ready_) << "cannot make a network namespace (needs root and iproute2)"; }

    struct Side {
        std::shared_ptr<rtc::PeerConnection> connection;
        std::shared_ptr<async::OneShot> gathered;
        test::Inbox states;
        std::mutex mutex;
        std::vector<std::shared_ptr<rtc::DataChannel>> channels;  // created here, or announced by the other side

        std::vector<std::shared_ptr<rtc::DataChannel>> get_channels() {
            std::lock_guard lock(mutex);
            return channels;
        }
    };

    void make(Side& side) {
        auto made = test::run_task(executor_.tasks(), rtc::new_peer_connection(*factory_, ice_servers_));
        ASSERT_TRUE(made && *made) << (made ? (*made).error().display() : "timed out");
        side.connection = std::move(**made);
        side.gathered = std::make_shared<async::OneShot>(executor_.tasks());
        side.connection->on_local_candidate([gathered = side.gathered](std::optional<rtc::CandidateInit> c) -> asio::awaitable<void> {
            if (!c) gathered->fire();
            co_return;
        });
        side.connection->on_connection_state([&side](PeerConnectionState s) -> asio::awaitable<void> {
            side.states.add(std::string(rtc::peer_connection_state_name(s)));
            co_return;
        });
        side.connection->on_data_channel([&side](std::shared_ptr<rtc::DataChannel> channel) -> asio::awaitable<void> {
            std::lock_guard lock(side.mutex);
            side.channels.push_back(std::move(channel));
            co_return;
        });
    }

    // Sets `description` as `from`'s local one, waits for the end of its gathering and gives its local description
    // (every candidate inside, as the manual codes carry it) to `to`; the text is kept in `sdp`. An error text, or
    // empty.
    static asio::awaitable<std::string> hand_over(Side& from, Side& to, rtc::SessionDescription description,
                                                  std::string& sdp) {
        const std::string kind(rtc::sdp_type_name(description.type));
        auto setting = from.connection->set_local_description(description);
        if (auto set = co_await std::move(setting); !set) co_return "set local " + kind + ": " + set.error();
        auto gathering = from.gathered->wait();
        co_await std::move(gathering);
        auto reading = from.connection->local_description();
        auto local = co_await std::move(reading);
        if (!local) co_return "no local " + kind;
        sdp = local->sdp;
        auto parsed = rtc::parse_session_description(description.type, sdp);
        if (!parsed) co_return "parse " + kind + " SDP: " + parsed.error();
        auto applying = to.connection->set_remote_description(*parsed);
        if (auto set = co_await std::move(applying); !set) co_return "set remote " + kind + ": " + set.error();
        co_return std::string();
    }

    // The offerer's "audio" and "ctrl", offer and answer with every candidate inside the descriptions (as the
    // manual codes carry them).
    void connect() {
        make(offerer_);
        make(answerer_);
        auto handshake = [this]() -> asio::awaitable<std::string> {
            for (const char* label : {"audio", "ctrl"}) {
                auto creating = offerer_.connection->create_data_channel(label, rtc::DataChannelInit{true, 0, false});
                auto channel = co_await std::move(creating);
                if (!channel) co_return "create data channel: " + channel.error();
                std::lock_guard lock(offerer_.mutex);
                offerer_.channels.push_back(*channel);
            }
            auto offering = offerer_.connection->create_offer();
            auto offer = co_await std::move(offering);
            if (!offer) co_return "create offer: " + offer.error();
            auto giving_offer = hand_over(offerer_, answerer_, *offer, offer_sdp_);
            if (auto error = co_await std::move(giving_offer); !error.empty()) co_return error;
            auto answering = answerer_.connection->create_answer();
            auto answer = co_await std::move(answering);
            if (!answer) co_return "create answer: " + answer.error();
            auto giving_answer = hand_over(answerer_, offerer_, *answer, answer_sdp_);
            if (auto error = co_await std::move(giving_answer); !error.empty()) co_return error;
            co_return std::string();
        };
        auto done = test::run_task(executor_.tasks(), handshake(), std::chrono::seconds(30));
        ASSERT_TRUE(done) << "handshake timed out";
        ASSERT_EQ(*done, "");
        ASSERT_TRUE(test::eventually(
            [&] {
                return offerer_.connection->connection_state() == PeerConnectionState::Connected &&
                       answerer_.connection->connection_state() == PeerConnectionState::Connected &&
                       answerer_.get_channels().size() == 2;
            },
            std::chrono::seconds(30)))
            << "offerer " << rtc::peer_connection_state_name(offerer_.connection->connection_state()) << ", answerer "
            << rtc::peer_connection_state_name(answerer_.connection->connection_state()) << ", channels "
            << answerer_.get_channels().size();
    }

    void TearDown() override {
        for (auto* side : {&offerer_, &answerer_})
            if (side->connection) test::run_task(executor_.tasks(), side->connection->close());
    }

    // Sessions on this test's webrtcbin stack and run time, on the steady clock, telling `emitter`.
    void use_stack(rtc::WebRtcRuntime& runtime, const std::shared_ptr<test::RecordingEmitter>& emitter) {
        runtime.factory = factory_;
        runtime.executor = executor_.tasks();
        runtime.clock = async::steady_clock();
        runtime.app = AppHandle(emitter);
    }

    // The offerer's "audio" and the one the answerer was announced, once both are open; none when they are not.
    std::pair<std::shared_ptr<rtc::DataChannel>, std::shared_ptr<rtc::DataChannel>> open_audio_channels() {
        const auto offered = offerer_.get_channels();
        const auto announced = answerer_.get_channels();
        if (offered.empty() || announced.size() != 2) return {};
        auto audio = announced[0]->label() == "audio" ? announced[0] : announced[1];
        const bool open = test::eventually(
            [&] { return offered[0]->ready_state() == DataChannelState::Open && audio->ready_state() == DataChannelState::Open; },
            std::chrono::seconds(20));
        if (!open) return {};
        return {offered[0], audio};
    }

    // Sends `count` numbered frames on the offerer's "audio" and waits until the answerer has them all, in order.
    void carry_audio(int count) {
        auto announced = answerer_.get_channels();
        ASSERT_EQ(announced.size(), 2u);
        auto audio_in = announced[0]->label() == "audio" ? announced[0] : announced[1];
        test::Inbox received;
        audio_in->on_message([&](rtc::DataChannelMessage m) -> asio::awaitable<void> {
            received.add(std::string(m.data.begin(), m.data.end()));
            co_return;
        });
        auto audio_out = offerer_.get_channels()[0];
        ASSERT_TRUE(test::eventually([&] { return audio_out->ready_state() == DataChannelState::Open; },
                                     std::chrono::seconds(20)));
        auto sending = [&]() -> asio::awaitable<std::string> {
            for (int i = 0; i < count; ++i) {
                const std::string body = "frame " + std::to_string(i);
                auto bytes = std::make_shared<const std::vector<std::uint8_t>>(body.begin(), body.end());
                auto one = audio_out->send(bytes);
                if (auto sent = co_await std::move(one); !sent) co_return sent.error();
            }
            co_return std::string();
        };
        auto sent = test::run_task(executor_.tasks(), sending());
        ASSERT_TRUE(sent);
        ASSERT_EQ(*sent, "");
        ASSERT_TRUE(test::eventually([&] { return received.get().size() == static_cast<std::size_t>(count); },
                                     std::chrono::seconds(20)))
            << received.get().size();
        const auto frames = received.get();
        for (int i = 0; i < count; ++i) EXPECT_EQ(frames[static_cast<std::size_t>(i)], "frame " + std::to_string(i));
    }

    static inline bool ready_ = false;
    async::Executor executor_{3};
    std::shared_ptr<rtc::PeerConnectionFactory> factory_ =
        make_webrtcbin_peer_connection_factory(executor_.tasks(), executor_.blocking());
    std::vector<rtc::IceServerConfig> ice_servers_;
    Side offerer_;
    Side answerer_;
    std::string offer_sdp_;
    std::string answer_sdp_;
};

// The "a=candidate:" lines of a description.
std::vector<std::string> candidate_lines(const std::string& sdp) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while ((at = sdp.find("a=candidate:", at)) != std::string::npos) {
        const std::size_t end = sdp.find_first_of("\r\n", at);
        lines.push_back(sdp.substr(at, end - at));
        at = end;
    }
    return lines;
}

TEST_F(WebrtcbinPeers, DescriptionsCarryOnlyUdpIpv4Candidates) {
    log::clear_logs();
    connect();
    for (const auto& entry : log::get_logs()) EXPECT_NE(entry.level, log::Level::Warn) << entry.message;
    if (std::getenv("TESSEL_SHOW_SDP")) std::cout << offer_sdp_ << "\n" << answer_sdp_ << "\n";
    for (const auto* sdp : {&offer_sdp_, &answer_sdp_}) {
        const auto lines = candidate_lines(*sdp);
        ASSERT_FALSE(lines.empty()) << *sdp;
        for (const auto& line : lines) {
            SCOPED_TRACE(line);
            EXPECT_NE(line.find(" UDP ") == std::string::npos ? line.find(" udp ") : 0, std::string::npos);
            EXPECT_EQ(line.find("tcptype"), std::string::npos);
            EXPECT_EQ(line.find(".local"), std::string::npos);
            EXPECT_EQ(line.find(':', std::string("a=candidate:").size()), std::string::npos) << "IPv6 address";
            EXPECT_NE(line.find(LOCAL_ADDRESS), std::string::npos);
        }
    }
}

TEST_F(WebrtcbinPeers, ChannelsOpenOnBothSidesAndCarryBinaryAndTextInOrder) {
    connect();
    auto offered = offerer_.get_channels();
    // The answering side wires channels by label: the stack may announce them in either order.
    auto announced = answerer_.get_channels();
    ASSERT_EQ(announced.size(), 2u);
    if (announced[0]->label() == "ctrl") std::swap(announced[0], announced[1]);
    EXPECT_EQ(announced[0]->label(), "audio");
    EXPECT_EQ(announced[1]->label(), "ctrl");
    std::atomic<int> opened{0};
    for (auto* list : {&offered, &announced})
        for (auto& channel : *list)
            channel->on_open([&opened]() -> asio::awaitable<void> {
                ++opened;
                co_return;
            });
    ASSERT_TRUE(test::eventually([&] { return opened == 4; }, std::chrono::seconds(20))) << opened;
    for (auto* list : {&offered, &announced})
        for (auto& channel : *list) EXPECT_EQ(channel->ready_state(), DataChannelState::Open);

    test::Inbox audio_at_answerer;
    test::Inbox ctrl_at_offerer;
    announced[0]->on_message([&](rtc::DataChannelMessage m) -> asio::awaitable<void> {
        audio_at_answerer.add((m.is_text ? "t:" : "b:") + std::string(m.data.begin(), m.data.end()));
        co_return;
    });
    offered[1]->on_message([&](rtc::DataChannelMessage m) -> asio::awaitable<void> {
        ctrl_at_offerer.add((m.is_text ? "t:" : "b:") + std::string(m.data.begin(), m.data.end()));
        co_return;
    });
    constexpr int COUNT = 200;
    auto sending = [&]() -> asio::awaitable<std::string> {
        for (int i = 0; i < COUNT; ++i) {
            const std::string body = "frame " + std::to_string(i);
            auto bytes = std::make_shared<const std::vector<std::uint8_t>>(body.begin(), body.end());
            auto one = offered[0]->send(bytes);
            if (auto sent = co_await std::move(one); !sent) co_return sent.error();
        }
        for (const char* text : {"M{\"n\":\"b\"}", "P123", "B"}) {
            auto one = announced[1]->send_text(text);
            if (auto sent = co_await std::move(one); !sent) co_return sent.error();
        }
        co_return std::string();
    };
    auto sent = test::run_task(executor_.tasks(), sending());
    ASSERT_TRUE(sent);
    ASSERT_EQ(*sent, "");
    ASSERT_TRUE(test::eventually([&] { return audio_at_answerer.get().size() == COUNT && ctrl_at_offerer.get().size() == 3; },
                                 std::chrono::seconds(20)))
        << audio_at_answerer.get().size() << " " << ctrl_at_offerer.get().size();
    const auto audio = audio_at_answerer.get();
    for (int i = 0; i < COUNT; ++i) EXPECT_EQ(audio[static_cast<std::size_t>(i)], "b:frame " + std::to_string(i));
    EXPECT_EQ(ctrl_at_offerer.get(), (std::vector<std::string>{"t:M{\"n\":\"b\"}", "t:P123", "t:B"}));
}

// A binary sink takes a channel's binary messages on the thread of the SCTP stream they arrive on (not on
// webrtcbin's own, where it emits them, nor on a worker); text goes to the message handler, and so do the binary
// messages behind it until it is handled, so that the order holds. On the channel the side made and on the one the
// other side announced.
TEST_F(WebrtcbinPeers, ABinarySinkTakesFramesInOrderOnTheirStreamsThread) {
    connect();
    auto offered = offerer_.get_channels();
    auto announced = answerer_.get_channels();
    ASSERT_EQ(announced.size(), 2u);
    if (announced[0]->label() == "ctrl") std::swap(announced[0], announced[1]);
    std::atomic<int> opened{0};
    for (auto* channel : {&offered[0], &announced[0]})
        (*channel)->on_open([&opened]() -> asio::awaitable<void> {
            ++opened;
            co_return;
        });
    ASSERT_TRUE(test::eventually([&] { return opened == 2; }, std::chrono::seconds(20))) << opened;
    struct Direction {
        std::shared_ptr<rtc::DataChannel> from, to;
    };
    constexpr int COUNT = 200;
    constexpr int TEXT_AFTER = 100;
    for (const auto& [from, to] : {Direction{offered[0], announced[0]}, Direction{announced[0], offered[0]}}) {
        test::Inbox arrived;  // in arrival order, whichever way
        std::atomic<int> on_stream_thread{0};
        to->on_message([&](rtc::DataChannelMessage m) -> asio::awaitable<void> {
            arrived.add((m.is_text ? "t:" : "b:") + std::string(m.data.begin(), m.data.end()));
            co_return;
        });
        ASSERT_TRUE(to->on_binary_message_now([&](std::span<const std::uint8_t> bytes) {
            char thread[16] = {};
            pthread_getname_np(pthread_self(), thread, sizeof thread);
            if (std::string_view(thread).starts_with("sctpdec")) ++on_stream_thread;
            arrived.add("b:" + std::string(bytes.begin(), bytes.end()));
        }));
        auto sending = [&, from = from]() -> asio::awaitable<std::string> {
            for (int i = 0; i < COUNT; ++i) {
                const std::string body = "frame " + std::to_string(i);
                auto one = from->send(std::make_shared<const std::vector<std::uint8_t>>(body.begin(), body.end()));
                if (auto sent = co_await std::move(one); !sent) co_return sent.error();
                if (i == TEXT_AFTER) {
                    auto text = from->send_text("half");
                    if (auto sent = co_await std::move(text); !sent) co_return sent.error();
                }
            }
            co_return std::string();
        };
        auto sent = test::run_task(executor_.tasks(), sending());
        ASSERT_TRUE(sent);
        ASSERT_EQ(*sent, "");
        ASSERT_TRUE(test::eventually([&] { return arrived.get().size() == COUNT + 1; }, std::chrono::seconds(20)))
            << arrived.get().size();
        std::vector<std::string> expected;
        for (int i = 0; i < COUNT; ++i) {
            expected.push_back("b:frame " + std::to_string(i));
            if (i == TEXT_AFTER) expected.push_back("t:half");
        }
        EXPECT_EQ(arrived.get(), expected);
        // Every frame before the text went straight to the sink.
        EXPECT_GE(on_stream_thread.load(), TEXT_AFTER + 1);
        to->on_binary_message_now(nullptr);
    }
}

// The times this process's threads whose names `named` accepts were put on a core (each wake-up of a sleeping
// thread is one), from the scheduler's own counts.
template <typename Named>
double turns_of_threads(Named named) {
    double turns = 0;
    std::error_code failed;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", failed)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        double ran = 0, waited = 0, slices = 0;
        if (named(std::string_view(name)) && std::ifstream(task.path() / "schedstat") >> ran >> waited >> slices)
            turns += slices;
    }
    return turns;
}

// Messages cross a connected connection without waking webrtcbin's transport receive queues (the thread that
// reads the socket hands each packet to DTLS itself) or its connection threads (which webrtcbin would wake to
// check a low-water signal for each message sent): one message at a time, each sent once the one before has
// arrived, both ways, still all there and in order.
TEST_F(WebrtcbinPeers, MessagesWakeNoReceiveQueueNorConnectionThread) {
    connect();
    const auto [offered_audio, announced_audio] = open_audio_channels();
    ASSERT_TRUE(offered_audio && announced_audio);
    constexpr int COUNT = 100;
    struct Direction {
        std::shared_ptr<rtc::DataChannel> from, to;
    };
    const auto queues = [](std::string_view name) { return name.starts_with("queue"); };
    const auto connections = [](std::string_view name) { return name.starts_with("webrtcbin") && name.ends_with(":pc"); };
    const double queues_before = turns_of_threads(queues);
    const double connections_before = turns_of_threads(connections);
    for (const auto& [from, to] : {Direction{offered_audio, announced_audio}, Direction{announced_audio, offered_audio}}) {
        std::mutex mutex;
        std::vector<std::string> arrived;
        ASSERT_TRUE(to->on_binary_message_now([&](std::span<const std::uint8_t> bytes) {
            std::lock_guard hold(mutex);
            arrived.emplace_back(bytes.begin(), bytes.end());
        }));
        const auto count = [&] {
            std::lock_guard hold(mutex);
            return arrived.size();
        };
        for (int i = 0; i < COUNT; ++i) {
            const std::string body = "frame " + std::to_string(i);
            auto sent = test::run_task(executor_.tasks(),
                                       from->send(std::make_shared<const std::vector<std::uint8_t>>(body.begin(), body.end())));
            ASSERT_TRUE(sent && *sent);
            ASSERT_TRUE(test::eventually([&] { return count() == static_cast<std::size_t>(i + 1); })) << i;
        }
        to->on_binary_message_now(nullptr);
        for (int i = 0; i < COUNT; ++i) EXPECT_EQ(arrived[static_cast<std::size_t>(i)], "frame " + std::to_string(i));
    }
    // Each message is one packet in, and a SACK comes back for every other one; a queue or connection thread that
    // woke for them would turn at least once a message.
    EXPECT_LT(turns_of_threads(queues) - queues_before, COUNT / 4);
    EXPECT_LT(turns_of_threads(connections) - connections_before, COUNT / 4);
}

TEST_F(WebrtcbinPeers, RefusesASecondAnswerDropsMdnsCandidatesAndClosesToClosed) {
    connect();
    auto again = test::run_task(
        executor_.tasks(), offerer_.connection->set_remote_description({rtc::SdpType::Answer, answer_sdp_}));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << "a second answer in stable state was taken";

    log::clear_logs();
    auto added = test::run_task(
        executor_.tasks(),
        answerer_.connection->add_ice_candidate(
            {"candidate:9 1 udp 2113937151 5b0c7e2a-1111-4222-8333-944455556666.local 52000 typ host", "0", 0, {}}));
    ASSERT_TRUE(added && *added);
    bool warned = false;
    for (const auto& entry : log::get_logs())
        warned = warned || (entry.level == log::Level::Warn && entry.message.starts_with("dropping remote mDNS candidate"));
    EXPECT_TRUE(warned);

    auto channels = offerer_.get_channels();
    std::atomic<bool> ctrl_closed{false};
    channels[1]->on_close([&]() -> asio::awaitable<void> {
        ctrl_closed = true;
        co_return;
    });
    ASSERT_TRUE(test::run_task(executor_.tasks(), offerer_.connection->close()));
    EXPECT_TRUE(test::eventually([&] {
        const auto states = offerer_.states.get();
        return ctrl_closed && !states.empty() && states.back() == "closed";
    }));
    EXPECT_EQ(offerer_.connection->connection_state(), PeerConnectionState::Closed);
    EXPECT_EQ(channels[1]->ready_state(), DataChannelState::Closed);
    const auto states = offerer_.states.get();
    EXPECT_EQ(std::count(states.begin(), states.end(), "connected"), 1);
}

// A helper process whose standard input and output are ours, one JSON object a line.
class LinePeer {
public:
    explicit LinePeer(std::vector<std::string> argv) {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~LinePeer() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        test::stop_child_process(pid_);
    }

    bool write_line(const nlohmann::json& message) {
        const std::string line = message.dump() + "\n";
        return write(to_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    // The next line as JSON, or null when none came within `limit`.
    nlohmann::json read_line(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return nlohmann::json::parse(line, nullptr, false);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            pollfd fd{from_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) return nullptr;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

TEST_F(WebrtcbinPeers, ChromiumSeesOrderedChannelsWithoutRetransmits) {
    const std::string ui = TESSEL_UI_DIR;
    if (access((ui + "/node_modules/playwright-core/package.json").c_str(), R_OK) != 0 || access("/usr/bin/chromium", X_OK) != 0) {
        TESSEL_REAL_COMPONENT_MISSING("playwright-core (ui/node_modules) or /usr/bin/chromium is missing");
    }
    constexpr int FRAMES = 50;
    make(offerer_);
    auto offering = [this]() -> asio::awaitable<std::string> {
        for (const char* label : {"audio", "ctrl"}) {
            auto creating = offerer_.connection->create_data_channel(label, rtc::DataChannelInit{true, 0, false});
            auto channel = co_await std::move(creating);
            if (!channel) co_return std::string();
            std::lock_guard lock(offerer_.mutex);
            offerer_.channels.push_back(*channel);
        }
        auto creating_offer = offerer_.connection->create_offer();
        auto offer = co_await std::move(creating_offer);
        if (!offer) co_return std::string();
        auto setting = offerer_.connection->set_local_description(*offer);
        if (!co_await std::move(setting)) co_return std::string();
        auto gathering = offerer_.gathered->wait();
        co_await std::move(gathering);
        auto reading = offerer_.connection->local_description();
        auto local = co_await std::move(reading);
        co_return local ? local->sdp : std::string();
    };
    auto offer = test::run_task(executor_.tasks(), offering(), std::chrono::seconds(30));
    ASSERT_TRUE(offer && !offer->empty());

    LinePeer chromium({"node", std::string(TESSEL_TESTS_DIR) + "/platform/gstreamer/chromium_peer.mjs", ui,
                       std::to_string(FRAMES)});
    ASSERT_TRUE(chromium.write_line({{"offer", *offer}}));
    const auto answer = chromium.read_line(std::chrono::seconds(60));
    ASSERT_TRUE(answer.is_object() && answer.contains("answer")) << answer.dump();
    auto parsed = rtc::parse_session_description(rtc::SdpType::Answer, answer["answer"].get<std::string>());
    ASSERT_TRUE(parsed) << parsed.error();
    auto applied = test::run_task(executor_.tasks(), offerer_.connection->set_remote_description(*parsed));
    ASSERT_TRUE(applied && *applied) << (applied ? applied->error() : "timed out");

    const auto channels = chromium.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(channels.is_object() && channels.contains("channels")) << channels.dump();
    std::set<std::string> labels;
    for (const auto& channel : channels["channels"]) {
        SCOPED_TRACE(channel.dump());
        labels.insert(channel["label"].get<std::string>());
        EXPECT_EQ(channel["ordered"], true);
        EXPECT_EQ(channel["maxRetransmits"], 0);
        EXPECT_TRUE(channel["maxPacketLifeTime"].is_null());
        EXPECT_EQ(channel["negotiated"], false);
    }
    EXPECT_EQ(labels, (std::set<std::string>{"audio", "ctrl"}));

    auto offered = offerer_.get_channels();
    ASSERT_TRUE(test::eventually([&] { return offered[0]->ready_state() == DataChannelState::Open &&
                                              offered[1]->ready_state() == DataChannelState::Open; }));
    test::Inbox ctrl;
    offered[1]->on_message([&](rtc::DataChannelMessage m) -> asio::awaitable<void> {
        ctrl.add(std::string(m.data.begin(), m.data.end()));
        co_return;
    });
    auto sending = [&]() -> asio::awaitable<bool> {
        auto ping = offered[1]->send_text("P1234");
        if (!co_await std::move(ping)) co_return false;
        for (int i = 0; i < FRAMES; ++i) {
            auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{
                static_cast<std::uint8_t>(i), 1, 0, static_cast<std::uint8_t>(i)});
            auto one = offered[0]->send(bytes);
            if (!co_await std::move(one)) co_return false;
        }
        co_return true;
    };
    auto sent = test::run_task(executor_.tasks(), sending());
    ASSERT_TRUE(sent && *sent);
    const auto audio = chromium.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(audio.is_object() && audio.contains("audio")) << audio.dump();
    EXPECT_EQ(audio["audio"], FRAMES);
    EXPECT_EQ(audio["inOrder"], true);
    EXPECT_TRUE(test::eventually([&] { return ctrl.get() == std::vector<std::string>{"Q1234"}; }));
}

// A node's session on webrtcbin (the manual offer code, the answer applied) with chromium as the other side: the
// browser's identity arrives as "audio://webrtc_meta" with its name stripped of a control character and its
// channel count held to 255, and its bye takes the peer out with "audio://webrtc_disconnected".
TEST_F(WebrtcbinPeers, ChromiumAnnouncesItselfAndSaysByeToASession) {
    const std::string ui = TESSEL_UI_DIR;
    if (access((ui + "/node_modules/playwright-core/package.json").c_str(), R_OK) != 0 || access("/usr/bin/chromium", X_OK) != 0) {
        TESSEL_REAL_COMPONENT_MISSING("playwright-core (ui/node_modules) or /usr/bin/chromium is missing");
    }
    auto emitter = std::make_shared<test::RecordingEmitter>();
    rtc::WebRtcRuntime runtime;
    use_stack(runtime, emitter);
    auto offered = test::run_task(executor_.tasks(), rtc::create_offer_code(runtime, "w", 96000, OpusApplication::Audio), std::chrono::seconds(30));
    ASSERT_TRUE(offered && *offered) << (offered ? (*offered).error().display() : "timed out");
    const auto offer = rtc::parse_offer_text(*rtc::decode_handshake_code((*offered)->code));
    ASSERT_TRUE(offer);

    LinePeer chromium({"node", std::string(TESSEL_TESTS_DIR) + "/platform/gstreamer/chromium_peer.mjs", ui, "0"});
    ASSERT_TRUE(chromium.write_line({{"offer", offer->sdp}, {"hello", R"(M{"n":"Browser\u0007 Tab","c":300})"}}));
    const auto answer = chromium.read_line(std::chrono::seconds(60));
    ASSERT_TRUE(answer.is_object() && answer.contains("answer")) << answer.dump();
    const std::string guest = "c0000000000000000000000c";
    const auto code = rtc::encode_handshake_code(
        rtc::format_answer_text(offer->connection_id, guest, answer["answer"].get<std::string>()));
    ASSERT_TRUE(code);
    auto completed = test::run_task(executor_.tasks(), rtc::complete_answer_code(runtime, "w", *code));
    ASSERT_TRUE(completed && *completed) << (completed ? (*completed).error().display() : "timed out");

    ASSERT_TRUE(emitter->wait_for("audio://webrtc_connected", 1, std::chrono::seconds(30)));
    EXPECT_EQ(emitter->named("audio://webrtc_connected")[0].payload["peerId"], guest);
    ASSERT_TRUE(emitter->wait_for("audio://webrtc_meta", 1, std::chrono::seconds(30)));
    const auto meta = emitter->named("audio://webrtc_meta")[0].payload;
    EXPECT_EQ(meta["peerId"], guest);
    EXPECT_EQ(meta["name"], "Browser Tab");
    EXPECT_EQ(meta["channels"], 255);

    ASSERT_TRUE(chromium.write_line({{"bye", true}}));
    ASSERT_TRUE(emitter->wait_for("audio://webrtc_disconnected", 1, std::chrono::seconds(30)));
    EXPECT_EQ(emitter->named("audio://webrtc_disconnected")[0].payload["peerId"], guest);
    auto session = runtime.sessions.find("w");
    const auto state = test::run_task(executor_.tasks(), session->state());
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->peers.empty()) << rtc::to_json(*state).dump();
    EXPECT_TRUE(test::run_task(executor_.tasks(), session->leave(*runtime.clock)));
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The first child of `parent` whose command name begins with `name`, or 0.
pid_t child_of(pid_t parent, const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "<pid> (<comm>) <state> <ppid> ...": the name may hold spaces, so it is read up to the last ')'.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && line.compare(open + 1, name.size(), name) == 0) return static_cast<pid_t>(std::stol(pid));
    }
    return 0;
}

// The "a=fingerprint:" line of a description, or empty.
std::string fingerprint_of(const std::string& sdp) {
    const auto at = sdp.find("a=fingerprint:");
    return at == std::string::npos ? std::string() : sdp.substr(at, sdp.find_first_of("\r\n", at) - at);
}

// Each peer connection presents a certificate of its own, so two connections (two rooms, two peers of a room) cannot
// be linked by it; and chromium completes DTLS with it (the chromium tests here connect through it).
TEST_F(WebrtcbinPeers, EachConnectionHasItsOwnCertificate) {
    make(offerer_);
    make(answerer_);
    auto offer_of = [](rtc::PeerConnection& connection) -> asio::awaitable<std::string> {
        auto creating = connection.create_data_channel("audio", rtc::DataChannelInit{true, 0, false});
        if (!co_await std::move(creating)) co_return std::string();
        auto offering = connection.create_offer();
        auto offer = co_await std::move(offering);
        co_return offer ? offer->sdp : std::string();
    };
    std::set<std::string> fingerprints;
    for (auto* side : {&offerer_, &answerer_}) {
        const auto offer = test::run_task(executor_.tasks(), offer_of(*side->connection), std::chrono::seconds(20));
        ASSERT_TRUE(offer && !offer->empty());
        const std::string fingerprint = fingerprint_of(*offer);
        EXPECT_TRUE(fingerprint.starts_with("a=fingerprint:sha-256 ")) << *offer;
        fingerprints.insert(fingerprint);
    }
    EXPECT_EQ(fingerprints.size(), 2u);
}

// A peer that goes without a word (its browser killed, its network gone) while its connection claims to be up leaves
// the session within 10 s, as after a bye: "audio://webrtc_disconnected", no peer listed, and the threads its
// connection took are returned. Chromium runs in a network namespace of its own, joined to ours by a veth pair of
// this test's, so that its link can be taken down.
TEST_F(WebrtcbinPeers, AChromiumPeerThatVanishesLeavesWithinTenSeconds) {
    const std::string ui = TESSEL_UI_DIR;
    if (access((ui + "/node_modules/playwright-core/package.json").c_str(), R_OK) != 0 || access("/usr/bin/chromium", X_OK) != 0) {
        TESSEL_REAL_COMPONENT_MISSING("playwright-core (ui/node_modules) or /usr/bin/chromium is missing");
    }
    enum class Way { Killed, LinkDown };
    for (const Way way : {Way::Killed, Way::LinkDown}) {
        SCOPED_TRACE(way == Way::Killed ? "browser killed" : "link down");
        ASSERT_TRUE(run("ip link add tessel2 type veth peer name tessel3") && run("ip addr add 10.78.0.1/24 dev tessel2") &&
                    run("ip link set tessel2 up"));
        struct Unlink {
            ~Unlink() { run("ip link del tessel2"); }
        } unlink;
        auto emitter = std::make_shared<test::RecordingEmitter>();
        rtc::WebRtcRuntime runtime;
        use_stack(runtime, emitter);
        const std::size_t threads_before = thread_count();

        // Chromium takes the machine's interfaces as it finds them at its start: its namespace gets its end of the
        // link first, and the shell waits for a line before it starts the peer.
        LinePeer chromium({"unshare", "--net", "sh", "-c", "read go && exec node \"$0\" \"$@\"",
                           std::string(TESSEL_TESTS_DIR) + "/platform/gstreamer/chromium_peer.mjs", ui, "0"});
        const std::string netns = "/proc/" + std::to_string(chromium.pid()) + "/ns/net";
        ASSERT_TRUE(test::eventually([&] {
            return std::filesystem::read_symlink(netns) != std::filesystem::read_symlink("/proc/self/ns/net");
        })) << "the peer's namespace was not made";
        ASSERT_TRUE(run("ip link set tessel3 netns " + std::to_string(chromium.pid())) &&
                    run("nsenter --net=" + netns + " ip link set lo up") &&
                    run("nsenter --net=" + netns + " ip addr add 10.78.0.2/24 dev tessel3") &&
                    run("nsenter --net=" + netns + " ip link set tessel3 up") &&
                    run("nsenter --net=" + netns + " ip route add default via 10.78.0.1"));
        ASSERT_TRUE(chromium.write_line({{"go", true}}));
        ASSERT_TRUE(test::eventually([&] { return child_of(chromium.pid(), "chromium") > 0; }, std::chrono::seconds(30)))
            << "chromium did not start";
        const pid_t browser = child_of(chromium.pid(), "chromium");

        auto offered = test::run_task(executor_.tasks(), rtc::create_offer_code(runtime, "w", 96000, OpusApplication::Audio),
                                      std::chrono::seconds(30));
        ASSERT_TRUE(offered && *offered) << (offered ? (*offered).error().display() : "timed out");
        const auto offer = rtc::parse_offer_text(*rtc::decode_handshake_code((*offered)->code));
        ASSERT_TRUE(offer);
        ASSERT_TRUE(chromium.write_line({{"offer", offer->sdp}}));
        const auto answer = chromium.read_line(std::chrono::seconds(60));
        ASSERT_TRUE(answer.is_object() && answer.contains("answer")) << answer.dump();
        const auto code = rtc::encode_handshake_code(
            rtc::format_answer_text(offer->connection_id, "c0000000000000000000000c", answer["answer"].get<std::string>()));
        ASSERT_TRUE(code);
        auto completed = test::run_task(executor_.tasks(), rtc::complete_answer_code(runtime, "w", *code));
        ASSERT_TRUE(completed && *completed) << (completed ? (*completed).error().display() : "timed out");
        ASSERT_TRUE(emitter->wait_for("audio://webrtc_connected", 1, std::chrono::seconds(30)))
            << offer->sdp << "\n" << answer["answer"].get<std::string>();
        EXPECT_GT(thread_count(), threads_before);

        const auto gone_at = std::chrono::steady_clock::now();
        if (way == Way::Killed)
            ASSERT_EQ(::kill(browser, SIGKILL), 0);
        else
            ASSERT_TRUE(run("ip link set tessel2 down"));
        ASSERT_TRUE(emitter->wait_for("audio://webrtc_disconnected", 1, std::chrono::seconds(15)));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gone_at);
        std::cout << "departed " << took.count() << " ms after the peer went\n";
        EXPECT_LE(took, std::chrono::seconds(10));
        auto session = runtime.sessions.find("w");
        const auto state = test::run_task(executor_.tasks(), session->state());
        ASSERT_TRUE(state);
        EXPECT_TRUE(state->peers.empty()) << rtc::to_json(*state).dump();
        EXPECT_TRUE(test::eventually([&] { return thread_count() <= threads_before; }, std::chrono::seconds(20)))
            << thread_count() << " threads, " << threads_before << " before the peer";
        EXPECT_TRUE(test::run_task(executor_.tasks(), session->leave(*runtime.clock)));
    }
}

// An offer with an audio section and no data channel would make a connection that never opens a channel: it is
// refused before any is made, and leaves no thread behind.
TEST_F(WebrtcbinPeers, AnOfferWithoutADataChannelMakesNoConnection) {
    auto emitter = std::make_shared<test::RecordingEmitter>();
    rtc::WebRtcRuntime runtime;
    use_stack(runtime, emitter);
    const std::size_t threads_before = thread_count();
    const std::string audio_only =
        "c0000000000000000000000c\nv=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
        "a=group:BUNDLE 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\n"
        "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=fingerprint:sha-256 "
        "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
        "a=setup:actpass\r\na=mid:0\r\na=sendrecv\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n";
    auto accepted = test::run_task(executor_.tasks(), rtc::accept_offer_code(runtime, "g", *rtc::encode_handshake_code(audio_only),
                                                                             64000, OpusApplication::Voip));
    ASSERT_TRUE(accepted);
    ASSERT_FALSE(*accepted);
    EXPECT_EQ((*accepted).error().display(),
              "audio stream error: parse offer SDP: missing data-channel media line m=application");
    auto session = runtime.sessions.find("g");
    if (session) {
        const auto state = test::run_task(executor_.tasks(), session->state());
        ASSERT_TRUE(state);
        EXPECT_TRUE(state->peers.empty());
    }
    EXPECT_TRUE(test::eventually([&] { return thread_count() <= threads_before; }, std::chrono::seconds(10)));
}

// coturn serving TURN over TLS only (no UDP, TCP or DTLS listeners) on 127.0.0.1:5349, relaying on 127.0.0.1 (or
// on `relay_ip`, from ports 65000 to 65100).
class Coturn {
public:
    Coturn(const test::TestCertificates& certificates, std::string log_file, std::string relay_ip = "127.0.0.1")
        : log_file_(std::move(log_file)) {
        pid_ = fork();
        if (pid_ == 0) {
            const std::string cert = "--cert=" + certificates.server_cert;
            const std::string key = "--pkey=" + certificates.server_key;
            const std::string log = "--log-file=" + log_file_;
            const std::string pid = "--pidfile=" + certificates.folder + "/turnserver.pid";
            const std::string relay = "--relay-ip=" + relay_ip;
            execlp("turnserver", "turnserver", "-n", "--no-cli", "--no-udp", "--no-tcp", "--no-dtls",
                   "--listening-ip=127.0.0.1", relay.c_str(), "--min-port=65000", "--max-port=65100",
                   "--allow-loopback-peers",
                   "--tls-listening-port=5349", "--lt-cred-mech", "--user=tessel:relay-secret", "--realm=tessel.test",
                   cert.c_str(), key.c_str(), log.c_str(), "--simple-log", "--no-stdout-log", pid.c_str(), "-v",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Coturn() { test::stop_child_process(pid_); }

    // Whether its TLS port takes connections.
    bool listening() const { return std::system("bash -c 'exec 3<>/dev/tcp/127.0.0.1/5349' >/dev/null 2>&1") == 0; }
    std::string log() const {
        std::ifstream in(log_file_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string log_file_;
    pid_t pid_ = -1;
};

// The packets the rule `rule` of `chain` has matched so far.
long long dropped_packets(const std::string& rule) {
    const std::string command = "iptables -w -v -x -n -L " + rule + " 2>/dev/null | awk 'NR>2 && $3==\"DROP\" {n+=$1} END {print n+0}'";
    FILE* out = popen(command.c_str(), "r");
    long long packets = -1;
    if (out) {
        if (fscanf(out, "%lld", &packets) != 1) packets = -1;
        pclose(out);
    }
    return packets;
}

// A network that drops UDP to the STUN server without a word: the STUN requests go unanswered, and gathering
// still ends with the host candidates well within the 10 s the manual codes wait for it.
TEST_F(WebrtcbinPeers, GatheringEndsInTimeWhenTheStunServersPacketsAreDropped) {
    // Dropped where they arrive: a rule on the way out would fail the send at once (EPERM), which libnice takes as
    // an answer of sorts, unlike a network that swallows the packets.
    struct DropStun {
        bool on = run("iptables -w -A INPUT -p udp --dport 19302 -j DROP");
        ~DropStun() { run("iptables -w -D INPUT -p udp --dport 19302 -j DROP"); }
    } drop;
    ASSERT_TRUE(drop.on) << "iptables cannot drop UDP in the namespace";
    ice_servers_ = {rtc::IceServerConfig{{std::string("stun:") + LOCAL_ADDRESS + ":19302"}, std::nullopt, std::nullopt}};
    make(offerer_);
    auto offering = [this]() -> asio::awaitable<std::string> {
        auto creating = offerer_.connection->create_data_channel("audio", rtc::DataChannelInit{true, 0, false});
        if (auto channel = co_await std::move(creating); !channel) co_return "create data channel: " + channel.error();
        auto making = offerer_.connection->create_offer();
        auto offer = co_await std::move(making);
        if (!offer) co_return "create offer: " + offer.error();
        auto setting = offerer_.connection->set_local_description(*offer);
        if (auto set = co_await std::move(setting); !set) co_return "set local offer: " + set.error();
        co_return std::string();
    };
    const auto started = std::chrono::steady_clock::now();
    auto offered = test::run_task(executor_.tasks(), offering());
    ASSERT_TRUE(offered);
    ASSERT_EQ(*offered, "");
    const bool gathered = test::run_task(executor_.tasks(), offerer_.gathered->wait(), std::chrono::seconds(30));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("gathering with the STUN server's packets dropped: %lld ms\n", static_cast<long long>(took.count()));
    ASSERT_TRUE(gathered) << "gathering did not end in 30 s";
    EXPECT_LT(took, std::chrono::seconds(6)) << "the manual codes wait 10 s for gathering";
    EXPECT_GT(dropped_packets("INPUT"), 0) << "no STUN request was sent";
    auto local = test::run_task(executor_.tasks(), offerer_.connection->local_description());
    ASSERT_TRUE(local && *local);
    const auto lines = candidate_lines((*local)->sdp);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(" typ host") != std::string::npos && line.find(LOCAL_ADDRESS) != std::string::npos;
    })) << (*local)->sdp;
}

TEST_F(WebrtcbinPeers, ConnectThroughACoturnRelayOverTlsWhenUdpBetweenThemIsDropped) {
    if (access("/usr/bin/turnserver", X_OK) != 0) {
        TESSEL_REAL_COMPONENT_MISSING("coturn (/usr/bin/turnserver) is missing");
    }
    test::TestCertificates certificates;
    Coturn coturn(certificates, certificates.folder + "/turnserver.log");
    ASSERT_TRUE(test::eventually([&] { return coturn.listening(); })) << coturn.log();
    // Every datagram to or from the peers' own address is dropped: host candidates cannot pair, and coturn has
    // no UDP or plain TCP listener, so TURN over TLS through our bridge is the only way.
    struct DropUdp {
        bool on = run(std::string("iptables -w -A OUTPUT -p udp -s ") + LOCAL_ADDRESS + " -j DROP") &&
                  run(std::string("iptables -w -A INPUT -p udp -d ") + LOCAL_ADDRESS + " -j DROP");
        ~DropUdp() {
            run(std::string("iptables -w -D OUTPUT -p udp -s ") + LOCAL_ADDRESS + " -j DROP");
            run(std::string("iptables -w -D INPUT -p udp -d ") + LOCAL_ADDRESS + " -j DROP");
        }
    } drop;
    ASSERT_TRUE(drop.on) << "iptables cannot drop UDP in the namespace";

    factory_ = make_webrtcbin_peer_connection_factory(executor_.tasks(), executor_.blocking(), {certificates.ca_file});
    ice_servers_ = {rtc::IceServerConfig{{"turns:localhost:5349?transport=tcp"}, "tessel", "relay-secret"}};
    log::clear_logs();
    connect();
    for (const auto* sdp : {&offer_sdp_, &answer_sdp_}) {
        const auto lines = candidate_lines(*sdp);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find(" typ relay") != std::string::npos && line.find(" 127.0.0.1 ") != std::string::npos;
        })) << *sdp;
    }
    carry_audio(50);
    EXPECT_GT(dropped_packets("OUTPUT"), 0) << "the host candidates were never tried";
    for (const auto& entry : log::get_logs()) {
        EXPECT_EQ(entry.message.find("relay-secret"), std::string::npos) << entry.message;
        EXPECT_EQ(entry.message.find("Failed to connect to TURN server"), std::string::npos) << entry.message;
    }
    // coturn took both allocations over TLS, and the peers bound channels on them for their traffic.
    EXPECT_TRUE(test::eventually([&] {
        const std::string log = coturn.log();
        std::size_t bound = 0;
        for (std::size_t at = 0; (at = log.find("CHANNEL_BIND processed, success", at)) != std::string::npos; ++at) ++bound;
        return bound >= 2;
    })) << coturn.log();
    const std::string log = coturn.log();
    if (std::getenv("TESSEL_SHOW_TURN_LOG")) std::cout << log << "\n" << offer_sdp_ << "\n";
    EXPECT_NE(log.find("username=<tessel>, lifetime=600, cipher=TLS_"), std::string::npos) << log;
    EXPECT_NE(log.find("ALLOCATE processed, success"), std::string::npos) << log;
}


// A room whose host's only ICE server is a "turns:" relay (coturn over TLS only), joined through the test
// signalling service by a guest with the default list: UDP between the peers' own address is dropped, so the
// guest's host candidate reaches the host only at its relay address, which the host holds over TLS. The host's
// audio frames arrive at the guest.
TEST_F(WebrtcbinPeers, ARoomGuestReachesAHostWhoseOnlyWayIsARelayOverTls) {
    if (access("/usr/bin/turnserver", X_OK) != 0) {
        TESSEL_REAL_COMPONENT_MISSING("coturn (/usr/bin/turnserver) is missing");
    }
    std::unique_ptr<test::TestSignalingService> service;
    try {
        service = std::make_unique<test::TestSignalingService>("127.0.0.1");
    } catch (const std::exception& e) {
        TESSEL_REAL_COMPONENT_MISSING(std::string("the test signalling service cannot start: ") + e.what());
    }
    test::TestCertificates certificates;
    // The relay on an address of its own (on the veth's other end), which the peers' candidates also use.
    struct RelayAddress {
        bool on = run(std::string("ip addr add ") + RELAY_ADDRESS + "/24 dev tessel1");
        ~RelayAddress() { run(std::string("ip addr del ") + RELAY_ADDRESS + "/24 dev tessel1"); }
    } relay_address;
    ASSERT_TRUE(relay_address.on);
    Coturn coturn(certificates, certificates.folder + "/turnserver.log", RELAY_ADDRESS);
    ASSERT_TRUE(test::eventually([&] { return coturn.listening(); })) << coturn.log();
    // UDP between the peers' addresses is dropped but for the relay's ports: every direct pair fails, and the
    // guest's host candidates reach the host only at its relay address.
    struct DropUdp {
        std::string rule = " -p udp -d 10.77.0.0/24 -m multiport ! --ports 65000:65100 -j DROP";
        bool on = run("iptables -w -A OUTPUT" + rule);
        ~DropUdp() { run("iptables -w -D OUTPUT" + rule); }
    } drop;
    ASSERT_TRUE(drop.on) << "iptables cannot drop UDP in the namespace";

    factory_ = make_webrtcbin_peer_connection_factory(executor_.tasks(), executor_.blocking(), {certificates.ca_file});
    struct Side {
        std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
        rtc::WebRtcRuntime runtime;
    };
    Side host, guest;
    // Whatever fails, the rooms are left, so that no room task outlives the test's executor.
    struct Leave {
        async::Executor& executor;
        std::vector<Side*> sides;
        ~Leave() {
            for (Side* side : sides) {
                for (const auto& node : {"host", "guest"}) {
                    if (auto left = side->runtime.sessions.find(node)) {
                        EXPECT_TRUE(test::run_task(executor.tasks(), left->leave(*side->runtime.clock)));
                    }
                }
            }
        }
    } leave{executor_, {&host, &guest}};
    for (Side* side : {&host, &guest}) {
        side->runtime.factory = factory_;
        side->runtime.executor = executor_.tasks();
        side->runtime.clock = async::steady_clock();
        side->runtime.app = AppHandle(side->emitter);
        side->runtime.signaling = {service->base(), rtc::secure_signaling_connector(web::TlsPolicy{service->ca_file()})};
    }
    const std::string code = "RELAY1";
    auto session = host.runtime.sessions.get_or_create_session("host", 96000, OpusApplication::Audio);
    session->room.begin(rtc::RoomPhase::Hosting, code);
    session->identity->set("host", 1, NetCodec::Opus, WebRtcProfile::Collaborator);
    // The send role's ring, kept full of a tone as the test waits; the send pump starts with the first "audio"
    // channel.
    auto [producer, consumer] = new_sample_ring(96000);
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * float(std::sin(2 * M_PI * 1000.0 * double(i) / 48000.0));
    std::size_t played = 0;
    auto feed = [&] {
        while (std::size_t n = producer.write(tone.data() + played, tone.size() - played)) played = (played + n) % tone.size();
    };
    feed();
    std::vector<SampleRingConsumer> rings;
    rings.push_back(std::move(consumer));
    session->send_rings.replace(std::move(rings), 48000);
    const std::vector<rtc::IceServerConfig> relay_only{{{"turns:localhost:5349?transport=tcp"}, "tessel", "relay-secret"}};
    session->room.set_task(rtc::RoomTask::spawn(executor_.tasks(), [&host, code, relay_only]() {
        return rtc::run_host_signaling(host.runtime, rtc::HostRoom{"host", code, "", relay_only, 96000, OpusApplication::Audio});
    }));
    ASSERT_TRUE(test::eventually([&] {
        const auto rooms = service->control("stats")["rooms"];
        return std::find(rooms.begin(), rooms.end(), code) != rooms.end();
    }));

    log::clear_logs();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::run_task(asio::make_strand(executor_.tasks()),
                               rtc::run_guest_join(guest.runtime, rtc::GuestJoin{"guest", code, "", 96000, OpusApplication::Audio}),
                               std::chrono::seconds(90)));
    ASSERT_TRUE(guest.emitter->named("audio://webrtc_error").empty())
        << guest.emitter->named("audio://webrtc_error")[0].payload.dump() << "\n" << coturn.log();
    ASSERT_TRUE(guest.emitter->wait_for("audio://webrtc_connected", 1, std::chrono::seconds(30)));
    std::cout << "join to connected through the relay: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
    ASSERT_TRUE(host.emitter->wait_for("audio://webrtc_connected", 1, std::chrono::seconds(30)));
    const std::string host_peer = guest.emitter->named("audio://webrtc_connected")[0].payload["peerId"];
    auto guest_session = guest.runtime.sessions.find("guest");
    ASSERT_TRUE(guest_session);
    long long packets = 0;
    EXPECT_TRUE(test::eventually([&] {
        feed();
        packets = rtc::peer_stats_json(guest_session->peer_figures())
                      .value(host_peer, nlohmann::ordered_json::object())
                      .value("packets", 0LL);
        return packets >= 50;
    }, std::chrono::seconds(20))) << packets << " frames from the host";

    EXPECT_GT(dropped_packets("OUTPUT"), 0) << "the direct pairs were never tried";
    for (const auto& entry : log::get_logs()) {
        EXPECT_EQ(entry.message.find("relay-secret"), std::string::npos) << entry.message;
        EXPECT_EQ(entry.message.find("Failed to connect to TURN server"), std::string::npos) << entry.message;
    }
    // The host's allocation was taken over TLS, and the traffic went through a channel bound on it.
    EXPECT_TRUE(test::eventually([&] { return coturn.log().find("CHANNEL_BIND processed, success") != std::string::npos; }))
        << coturn.log();
    const std::string log = coturn.log();
    EXPECT_NE(log.find("username=<tessel>, lifetime=600, cipher=TLS_"), std::string::npos) << log;
}

}  // namespace
}  // namespace tessel
