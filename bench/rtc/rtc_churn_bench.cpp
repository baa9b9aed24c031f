// A room's host at work while its membership moves: our host node with four guests streaming Opus both ways (all
// sessions in this process on webrtcbin, connected by the manual codes over the machine's own address), while four
// more guests join and leave in a loop, one after the other, as fast as their handshakes go. Over 12 s after 3 s
// of settling it counts the frames concealed on the streaming peers' streams, at the host (from the four guests)
// and at the guests (from the host), and the host's added latency to the first guest as BM_AddedLatency of
// rtc_session_bench reads it: a click every half second written into the host's send ring one 1024-frame block per
// period, pulled out of a graph source on the guest one block per period. Beside it, the same without the joining
// guests, in the same run. The number of joins the loop made is a counter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rtc/session/session_state_json.h"
#include "session_pair.h"
#include "streams/stream_source.h"

namespace tessel {
namespace {

using namespace bench;

constexpr int STREAMING = 4;
constexpr int JOINING = 4;
constexpr std::uint32_t OPUS_BITRATE = 96000;

struct Room {
    async::Executor executor{3};
    rtc::WebRtcRuntime host, guests;
    std::vector<std::string> streaming_ids;  // the streaming guests' ids at the host

    Room() {
        log::set_console(false);
        log::set_filter("warn");
        auto factory = make_webrtcbin_peer_connection_factory(executor.tasks(), executor.blocking());
        for (auto* runtime : {&host, &guests}) {
            runtime->factory = factory;
            runtime->executor = executor.tasks();
            runtime->clock = async::steady_clock();
        }
    }
    // Guest node `node` joins the host's node "w"; its id at the host, or empty.
    std::string join(const std::string& node) {
        auto offer = run(executor, rtc::create_offer_code(host, "w", OPUS_BITRATE, OpusApplication::Audio));
        if (!offer || !*offer) return {};
        auto answer = run(executor, rtc::accept_offer_code(guests, node, (*offer)->code, OPUS_BITRATE, OpusApplication::Audio));
        if (!answer || !*answer) return {};
        auto completed = run(executor, rtc::complete_answer_code(host, "w", (*answer)->code));
        if (!completed || !*completed) return {};
        return (*answer)->guest_peer_id;
    }
    void leave(rtc::WebRtcRuntime& runtime, const std::string& node) {
        if (auto session = runtime.sessions.find(node))
            run(executor, [](std::shared_ptr<rtc::WebRtcSession> session,
                             std::shared_ptr<async::Clock> clock) -> asio::awaitable<bool> {
                co_await session->leave(*clock);
                co_return true;
            }(session, runtime.clock));
    }
    ~Room() {
        for (int j = 0; j < JOINING; ++j) leave(guests, "c" + std::to_string(j));
        for (int i = 0; i < STREAMING; ++i) leave(guests, "g" + std::to_string(i));
        leave(host, "w");
    }
};

// The frames concealed so far: at the host on the streaming guests' streams, and at the streaming guests.
std::pair<std::uint64_t, std::uint64_t> concealed(Room& room) {
    std::uint64_t at_host = 0, at_guests = 0;
    for (;;) {
        auto figures = room.host.sessions.find("w")->peer_figures();
        if (!figures) continue;
        for (const auto& peer : *figures)
            for (const auto& id : room.streaming_ids)
                if (peer.peer_id == id) at_host += peer.lost;
        break;
    }
    for (int i = 0; i < STREAMING; ++i) {
        for (;;) {
            auto figures = room.guests.sessions.find("g" + std::to_string(i))->peer_figures();
            if (!figures) continue;
            for (const auto& peer : *figures) at_guests += peer.lost;
            break;
        }
    }
    return {at_host, at_guests};
}

void BM_StreamsBesideJoins(benchmark::State& state) {
    const bool churn = state.range(0) != 0;
    for (auto _ : state) {
        Room room;
        for (int i = 0; i < STREAMING; ++i) {
            auto id = room.join("g" + std::to_string(i));
            if (id.empty()) return state.SkipWithError("a streaming guest did not join");
            room.streaming_ids.push_back(std::move(id));
        }
        // The guests stream a tone to the host; the host sends the clicks.
        std::atomic<bool> stop{false};
        std::atomic<double> feeder_cpu{0};
        std::vector<SampleRingProducer> guest_rings;
        for (int i = 0; i < STREAMING; ++i) {
            std::string node = "g" + std::to_string(i);
            auto session = room.guests.sessions.find(node);
            session->identity->set("bench", 1, NetCodec::Opus, WebRtcProfile::Collaborator);
            auto [producer, consumer] = new_sample_ring(96000);
            std::vector<SampleRingConsumer> consumers;
            consumers.push_back(std::move(consumer));
            session->send_rings.replace(std::move(consumers), 48000);
            guest_rings.push_back(std::move(producer));
        }
        std::thread feeder = tone_feeder(std::move(guest_rings), stop, feeder_cpu);
        auto host_session = room.host.sessions.find("w");
        host_session->identity->set("bench", 1, NetCodec::Opus, WebRtcProfile::Collaborator);
        auto [click_ring, click_consumer] = new_sample_ring(96000);
        {
            std::vector<SampleRingConsumer> consumers;
            consumers.push_back(std::move(click_consumer));
            host_session->send_rings.replace(std::move(consumers), 48000);
        }
        auto source = room.guests.sessions.find("g0")->streams->attach_stream_source(48000, true);

        std::atomic<int> joins{0};
        std::thread joiner;
        if (churn)
            joiner = std::thread([&] {
                while (!stop) {
                    for (int j = 0; j < JOINING && !stop; ++j)
                        if (!room.join("c" + std::to_string(j)).empty()) ++joins;
                    for (int j = 0; j < JOINING; ++j) room.leave(room.guests, "c" + std::to_string(j));
                }
            });

        const auto period = std::chrono::nanoseconds(1'000'000'000LL * 1024 / 48000);
        std::vector<float> in(1024), out(1024);
        std::uint64_t written = 0, pulled = 0;
        std::vector<std::uint64_t> click_at;
        std::size_t matched = 0, clicks = 0;
        double sum_ms = 0, worst_ms = 0;
        std::pair<std::uint64_t, std::uint64_t> concealed_before{};
        constexpr int SETTLE_BLOCKS = 3 * 48000 / 1024;
        auto next = Clock::now();
        for (int b = 0; b < 15 * 48000 / 1024; ++b) {
            if (b == SETTLE_BLOCKS) concealed_before = concealed(room);
            std::fill(in.begin(), in.end(), 0.0f);
            if ((written / 1024) % 24 == 0) {
                in[100] = 0.9f;
                click_at.push_back(written + 100);
            }
            click_ring.write(in.data(), in.size());
            written += 1024;
            source.pull_stream_block(out);
            for (std::size_t i = 0; i < out.size(); ++i) {
                if (std::abs(out[i]) > 0.2f && matched < click_at.size() && pulled + i > click_at[matched]) {
                    const double ms = double(pulled + i - click_at[matched]) * 1000.0 / 48000.0;
                    if (click_at[matched] > std::uint64_t(SETTLE_BLOCKS) * 1024) {
                        sum_ms += ms;
                        worst_ms = std::max(worst_ms, ms);
                        ++clicks;
                    }
                    ++matched;
                    i += 200;  // past the click's ringing
                }
            }
            while (matched + 1 < click_at.size() && pulled > click_at[matched + 1]) ++matched;
            pulled += 1024;
            next += period;
            std::this_thread::sleep_until(next);
        }
        const auto concealed_after = concealed(room);
        stop = true;
        if (joiner.joinable()) joiner.join();
        feeder.join();
        state.counters["concealed_at_host"] = double(concealed_after.first - concealed_before.first);
        state.counters["concealed_at_guests"] = double(concealed_after.second - concealed_before.second);
        state.counters["latency_ms"] = clicks ? sum_ms / double(clicks) : -1.0;
        state.counters["worst_ms"] = worst_ms;
        state.counters["clicks"] = double(clicks);
        state.counters["joins"] = double(joins.load());
    }
}
BENCHMARK(BM_StreamsBesideJoins)->ArgName("joining")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessel
