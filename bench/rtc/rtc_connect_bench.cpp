// Two webrtcbin peers in one process on the machine's own IPv4 addresses (no STUN, no TURN): the time from applying
// the answer on the offering side to its "audio" channel being open (where "audio://webrtc_connected" is sent),
// and to both connections being connected. Offer, answer and gathering happen before the clock starts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "async/executor.h"
#include "async/one_shot.h"
#include "core/log.h"
#include "platform/gstreamer/webrtcbin_peer_connection.h"
#include "rtc/new_peer_connection.h"

namespace tessel {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Peer {
    std::shared_ptr<rtc::PeerConnection> connection;
    std::shared_ptr<async::OneShot> gathered;
    std::promise<Clock::time_point> connected;
};

template <typename T>
std::optional<T> run(async::Executor& executor, asio::awaitable<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    auto wrapper = [](asio::awaitable<T> inner, std::shared_ptr<std::promise<T>> promise) -> asio::awaitable<void> {
        auto value = co_await std::move(inner);
        promise->set_value(std::move(value));
    };
    asio::co_spawn(executor.tasks(), wrapper(std::move(task), done), asio::detached);
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    return result.get();
}

asio::awaitable<bool> close_peer(std::shared_ptr<rtc::PeerConnection> connection) {
    auto closing = connection->close();
    co_await std::move(closing);
    co_return true;
}

asio::awaitable<bool> make_peer(rtc::PeerConnectionFactory& factory, Peer& peer) {
    auto creating = rtc::new_peer_connection(factory, {});
    auto made = co_await std::move(creating);
    if (!made) co_return false;
    peer.connection = std::move(*made);
    peer.gathered = std::make_shared<async::OneShot>(co_await asio::this_coro::executor);
    peer.connection->on_local_candidate([gathered = peer.gathered](std::optional<rtc::CandidateInit> c) -> asio::awaitable<void> {
        if (!c) gathered->fire();
        co_return;
    });
    peer.connection->on_connection_state([&peer](rtc::PeerConnectionState s) -> asio::awaitable<void> {
        if (s == rtc::PeerConnectionState::Connected) peer.connected.set_value(Clock::now());
        co_return;
    });
    co_return true;
}

// Sets the local description, waits for gathering and returns the description with its candidates.
asio::awaitable<std::optional<rtc::SessionDescription>> settle(Peer& peer, rtc::SessionDescription description) {
    auto setting = peer.connection->set_local_description(std::move(description));
    if (!co_await std::move(setting)) co_return std::nullopt;
    auto gathering = peer.gathered->wait();
    co_await std::move(gathering);
    auto reading = peer.connection->local_description();
    co_return co_await std::move(reading);
}

void BM_AnswerToAudioOpen(benchmark::State& state) {
    log::set_console(false);
    async::Executor executor(3);
    auto factory = make_webrtcbin_peer_connection_factory(executor.tasks(), executor.blocking());
    double connected_total = 0;
    for (auto _ : state) {
        Peer offerer;
        Peer answerer;
        std::promise<Clock::time_point> audio_open;
        std::shared_ptr<rtc::DataChannel> audio;
        auto prepare = [&]() -> asio::awaitable<std::optional<rtc::SessionDescription>> {
            auto a = make_peer(*factory, offerer);
            auto b = make_peer(*factory, answerer);
            if (!co_await std::move(a) || !co_await std::move(b)) co_return std::nullopt;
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
            auto settling = settle(offerer, *offer);
            auto full_offer = co_await std::move(settling);
            if (!full_offer) co_return std::nullopt;
            auto applying = answerer.connection->set_remote_description(*full_offer);
            if (!co_await std::move(applying)) co_return std::nullopt;
            auto answering = answerer.connection->create_answer();
            auto answer = co_await std::move(answering);
            if (!answer) co_return std::nullopt;
            auto settling_answer = settle(answerer, *answer);
            co_return co_await std::move(settling_answer);
        };
        auto answer = run(executor, prepare());
        if (!answer || !*answer) {
            state.SkipWithError("the peers could not be prepared (no IPv4 address on a non-loopback interface?)");
            break;
        }
        auto opened = audio_open.get_future();
        auto connected = offerer.connected.get_future();
        auto answer_connected = answerer.connected.get_future();
        const auto start = Clock::now();
        auto applied = run(executor, offerer.connection->set_remote_description(**answer));
        if (!applied || !*applied || opened.wait_for(std::chrono::seconds(30)) != std::future_status::ready ||
            connected.wait_for(std::chrono::seconds(30)) != std::future_status::ready ||
            answer_connected.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            state.SkipWithError("the peers did not connect");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(opened.get() - start).count());
        connected_total +=
            std::chrono::duration<double, std::milli>(std::max(connected.get(), answer_connected.get()) - start).count();
        run(executor, close_peer(offerer.connection));
        run(executor, close_peer(answerer.connection));
    }
    state.counters["connected_ms"] =
        benchmark::Counter(connected_total, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AnswerToAudioOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace tessel
