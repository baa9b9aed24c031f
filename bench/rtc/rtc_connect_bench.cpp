// Two webrtcbin peers in one process on the machine's own IPv4 addresses (no STUN, no TURN): the time from applying
// the answer on the offering side to its "audio" channel being open (where "audio://webrtc_connected" is sent),
// and to both connections being connected. Offer, answer and gathering happen before the clock starts. Beside it
// the same relay-only over TLS: both peers given one "turns:" relay (Debian's coturn on 127.0.0.1 with a test CA,
// reached through our loopback bridge) and only relay candidates handed over. And what each connection's own DTLS
// certificate costs to make (ECDSA P-256), beside the RSA-2048 one GStreamer makes once per process when it is given
// none.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "async/executor.h"
#include "async/one_shot.h"
#include "core/log.h"
#include "platform/gstreamer/dtls_certificate.h"
#include "platform/gstreamer/webrtcbin_peer_connection.h"
#include "rtc/stack/new_peer_connection.h"
#include "support/child_process.h"
#include "support/https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tessel {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One side of a connection, filled in place by make_peer. The state handler installed there keeps
// a reference to the Peer, so it has to stay at the same address for as long as its connection can
// report states.
struct Peer {
    std::shared_ptr<rtc::PeerConnection> connection;
    std::shared_ptr<async::OneShot> gathered;
    std::promise<Clock::time_point> connected;
};

// Bridges the blocking benchmark thread to the coroutines: spawns the task on the executor and
// waits up to 30 s for its value. A timeout gives nullopt, and so does a task that throws, because
// the promise then stays unset. A task that itself returns an optional comes back as two layers,
// which callers check one after the other.
template <typename T>
std::optional<T> run(async::Executor& executor, asio::awaitable<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    // The task and the promise are passed as parameters, so they live in the coroutine's frame and
    // not in run's. After a timeout the detached coroutine can therefore still finish and set a
    // promise nobody reads.
    auto wrapper = [](asio::awaitable<T> inner, std::shared_ptr<std::promise<T>> promise) -> asio::awaitable<void> {
        auto value = co_await std::move(inner);
        promise->set_value(std::move(value));
    };
    asio::co_spawn(executor.tasks(), wrapper(std::move(task), done), asio::detached);
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    return result.get();
}

// Returns a bool only because run needs a value to hand through its promise. Taking the shared
// pointer by value keeps the connection alive until the close has finished.
asio::awaitable<bool> close_peer(std::shared_ptr<rtc::PeerConnection> connection) {
    auto closing = connection->close();
    co_await std::move(closing);
    co_return true;
}

// The handlers are installed before any description is set, and so before gathering or connecting
// can produce an event they would miss.
asio::awaitable<bool> make_peer(rtc::PeerConnectionFactory& factory, const std::vector<rtc::IceServerConfig>& ice,
                                Peer& peer) {
    auto creating = rtc::new_peer_connection(factory, ice);
    auto made = co_await std::move(creating);
    if (!made) co_return false;
    peer.connection = std::move(*made);
    peer.gathered = std::make_shared<async::OneShot>(co_await asio::this_coro::executor);
    // An empty candidate marks the end of gathering. The candidates themselves are dropped here,
    // since settle reads them afterwards as part of the local description.
    peer.connection->on_local_candidate([gathered = peer.gathered](std::optional<rtc::CandidateInit> c) -> asio::awaitable<void> {
        if (!c) gathered->fire();
        co_return;
    });
    // The time is taken inside the handler, so how late the benchmark thread wakes up does not
    // count.
    peer.connection->on_connection_state([&peer](rtc::PeerConnectionState s) -> asio::awaitable<void> {
        if (s == rtc::PeerConnectionState::Connected) peer.connected.set_value(Clock::now());
        co_return;
    });
    co_return true;
}

// The description without its candidate lines that are not relay candidates.
rtc::SessionDescription relay_only(rtc::SessionDescription description) {
    std::string kept;
    std::size_t at = 0;
    while (at < description.sdp.size()) {
        std::size_t end = description.sdp.find('\n', at);
        // The end lies one past the newline, so kept lines keep their terminators, and a last line
        // without one runs to the end of the text. For "a\nb" the pieces are [0, 2) and [2, 3).
        end = end == std::string::npos ? description.sdp.size() : end + 1;
        const std::string line = description.sdp.substr(at, end - at);
        at = end;
        // Only candidate lines are tested. One with " typ host" is dropped, one with " typ relay"
        // stays, and every other line of the description passes unchanged.
        if (line.starts_with("a=candidate:") && line.find(" typ relay") == std::string::npos) continue;
        kept += line;
    }
    description.sdp = std::move(kept);
    return description;
}

// Sets the local description, waits for gathering and returns the description with its candidates (relay ones
// only when asked).
asio::awaitable<std::optional<rtc::SessionDescription>> settle(Peer& peer, rtc::SessionDescription description,
                                                               bool relays_only) {
    // Setting the local description is what starts gathering, so the order is fixed: set, wait for
    // the end of gathering, then read. Read earlier, the description could lack candidates, and
    // nothing here sends them on later.
    auto setting = peer.connection->set_local_description(std::move(description));
    if (!co_await std::move(setting)) co_return std::nullopt;
    auto gathering = peer.gathered->wait();
    co_await std::move(gathering);
    auto reading = peer.connection->local_description();
    auto local = co_await std::move(reading);
    if (local && relays_only) local = relay_only(std::move(*local));
    co_return local;
}

// Runs the iterations with the peers made by `factory` on `ice`.
void answer_to_audio_open(benchmark::State& state, async::Executor& executor, rtc::PeerConnectionFactory& factory_ref,
                          const std::vector<rtc::IceServerConfig>& ice, bool relays_only) {
    auto* factory = &factory_ref;
    double connected_total = 0;
    for (auto _ : state) {
        Peer offerer;
        Peer answerer;
        std::promise<Clock::time_point> audio_open;
        std::shared_ptr<rtc::DataChannel> audio;
        auto prepare = [&]() -> asio::awaitable<std::optional<rtc::SessionDescription>> {
            auto a = make_peer(*factory, ice, offerer);
            auto b = make_peer(*factory, ice, answerer);
            // An awaitable does not start until it is awaited, so the second peer is made after
            // the first, and not at all if the first fails.
            if (!co_await std::move(a) || !co_await std::move(b)) co_return std::nullopt;
            // The channels must exist before the offer is created, or it would have no data
            // section to negotiate. The first one made, "audio", is the one kept for timing.
            for (const char* label : {"audio", "ctrl"}) {
                auto creating = offerer.connection->create_data_channel(label, rtc::DataChannelInit{true, 0, false});
                auto channel = co_await std::move(creating);
                if (!channel) co_return std::nullopt;
                if (!audio) audio = *channel;
            }
            audio->on_open([&audio_open]() -> asio::awaitable<void> {
                audio_open.set_value(Clock::now());
                co_return;
            });
            auto offering = offerer.connection->create_offer();
            auto offer = co_await std::move(offering);
            if (!offer) co_return std::nullopt;
            auto settling = settle(offerer, *offer, relays_only);
            auto full_offer = co_await std::move(settling);
            if (!full_offer) co_return std::nullopt;
            auto applying = answerer.connection->set_remote_description(*full_offer);
            if (!co_await std::move(applying)) co_return std::nullopt;
            auto answering = answerer.connection->create_answer();
            auto answer = co_await std::move(answering);
            if (!answer) co_return std::nullopt;
            auto settling_answer = settle(answerer, *answer, relays_only);
            // The finished answer is returned without being applied to the offerer, because
            // applying it is the step being timed.
            co_return co_await std::move(settling_answer);
        };
        auto answer = run(executor, prepare());
        // The outer optional is empty when run timed out, the inner one when a step of the
        // preparation failed.
        if (!answer || !*answer) {
            state.SkipWithError("the peers could not be prepared (no IPv4 address on a non-loopback interface?)");
            break;
        }
        auto opened = audio_open.get_future();
        auto connected = offerer.connected.get_future();
        auto answer_connected = answerer.connected.get_future();
        // The clock starts before the answer is applied, since connecting may already be under way
        // when that call returns. The waits below can go in any order without changing the
        // figures, as each event was stamped by its own handler.
        const auto start = Clock::now();
        auto applied = run(executor, offerer.connection->set_remote_description(**answer));
        if (!applied || !*applied || opened.wait_for(std::chrono::seconds(30)) != std::future_status::ready ||
            connected.wait_for(std::chrono::seconds(30)) != std::future_status::ready ||
            answer_connected.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            state.SkipWithError("the peers did not connect");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(opened.get() - start).count());
        // Counts the later of the two sides: if the offerer connects after 80 ms and the answerer
        // after 95 ms, 95 is added. The counter below divides the sum by the number of iterations.
        connected_total +=
            std::chrono::duration<double, std::milli>(std::max(connected.get(), answer_connected.get()) - start).count();
        run(executor, close_peer(offerer.connection));
        run(executor, close_peer(answerer.connection));
    }
    state.counters["connected_ms"] =
        benchmark::Counter(connected_total, benchmark::Counter::kAvgIterations);
}

void BM_AnswerToAudioOpen(benchmark::State& state) {
    log::set_console(false);
    async::Executor executor(3);
    auto factory = make_webrtcbin_peer_connection_factory(executor.tasks(), executor.blocking());
    answer_to_audio_open(state, executor, *factory, {}, false);
}
// Manual time makes the library use the value given to SetIterationTime, which leaves out
// preparing and closing the peers. The fixed count stops it from choosing its own number of
// iterations.
BENCHMARK(BM_AnswerToAudioOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// A port on 127.0.0.1 that nothing listens on just now.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 from the initialisation, so bind lets the kernel pick a free one and
    // getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is stored in network byte order: 40000 is the bytes 9C 40, which a little-endian
    // machine would read as 16540 without the conversion.
    return ntohs(address.sin_port);
}

void BM_AnswerToAudioOpenRelayOnlyOverTls(benchmark::State& state) {
    log::set_console(false);
    if (access("/usr/bin/turnserver", X_OK) != 0) {
        state.SkipWithError("coturn (/usr/bin/turnserver) is missing");
        return;
    }
    test::TestCertificates certificates;
    const std::uint16_t port = free_port();
    // The fork comes before this function creates its executor, so none of that executor's threads
    // exist yet when the process is copied.
    const pid_t coturn = fork();
    if (coturn == 0) {
        const std::string cert = "--cert=" + certificates.server_cert;
        const std::string key = "--pkey=" + certificates.server_key;
        const std::string listen = "--tls-listening-port=" + std::to_string(port);
        const std::string pid = "--pidfile=" + certificates.folder + "/turnserver.pid";
        const std::string log = "--log-file=" + certificates.folder + "/turnserver.log";
        execlp("turnserver", "turnserver", "-n", "--no-cli", "--no-udp", "--no-tcp", "--no-dtls",
               "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", "--allow-loopback-peers", listen.c_str(),
               "--lt-cred-mech", "--user=tessel:relay-secret", "--realm=tessel.test", cert.c_str(), key.c_str(),
               log.c_str(), "--simple-log", "--no-stdout-log", pid.c_str(), static_cast<char*>(nullptr));
        // Reached only if execlp failed. _exit ends the child without running the parent's exit
        // handlers or flushing its copied output buffers.
        _exit(127);
    }
    // The probe names bash because /dev/tcp is a bash feature that the shell used by std::system
    // may not have. It is retried every 50 ms for up to 10 s, after which the benchmark goes on
    // regardless.
    const std::string probe = "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "' >/dev/null 2>&1";
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (std::system(probe.c_str()) != 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        // The inner scope destroys the factory and the executor while the relay is still running;
        // only then is coturn stopped.
        async::Executor executor(3);
        auto factory =
            make_webrtcbin_peer_connection_factory(executor.tasks(), executor.blocking(), {certificates.ca_file});
        const std::vector<rtc::IceServerConfig> ice{
            {{"turns:localhost:" + std::to_string(port) + "?transport=tcp"}, "tessel", "relay-secret"}};
        // Keeping only relay candidates matters because both peers are on one machine and could
        // otherwise connect directly, past the relay.
        answer_to_audio_open(state, executor, *factory, ice, true);
    }
    test::stop_child_process(coturn);
}
BENCHMARK(BM_AnswerToAudioOpenRelayOnlyOverTls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_DtlsCertificate(benchmark::State& state) {
    for (auto _ : state) {
        auto made = gstreamer::make_dtls_certificate();
        if (!made) return state.SkipWithError(made.error().c_str());
        benchmark::DoNotOptimize(made->pem.data());
    }
}
// The repetitions are reported one by one as well as in aggregate, so the spread between runs
// stays visible.
BENCHMARK(BM_DtlsCertificate)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(false);

// The anchor: an RSA-2048 key and a self-signed certificate, as GStreamer's DTLS elements make when given none.
void BM_Rsa2048CertificateAnchor(benchmark::State& state) {
    // The certificate gets no name, serial number or validity period, so what is timed is mainly
    // the key generation plus one signature. The certificate holds its own reference to the key,
    // which is why both are freed.
    for (auto _ : state) {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* cert = X509_new();
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
        X509_free(cert);
        EVP_PKEY_free(key);
    }
}
BENCHMARK(BM_Rsa2048CertificateAnchor)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);

}  // namespace
}  // namespace tessel
