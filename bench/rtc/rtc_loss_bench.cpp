// Audio loss between two nodes' sessions on webrtcbin when the network loses packets: the bench runs in a network
// namespace of its own (as root), with a veth pair holding a private IPv4 address (ICE skips loopback) and an
// iptables rule that drops a share of all UDP at random, both directions alike. Each side sends an Opus stereo
// stream for 20 s; per side the frames received and the frames found missing by sequence number (each concealed
// by the receive path), from the peer statistics the page reads.
//
// This machine's kernel has no netem queueing discipline (CONFIG_NET_SCH_NETEM is not set), so packets are lost
// but not delayed: the 40 ms jitter of the goal cannot be made here.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "rtc/session/session_state_json.h"
#include "session_pair.h"

namespace tessel {
namespace {

using namespace bench;

bool shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The namespace, once for the process (before any thread of the stack starts).
const bool namespace_ready = [] {
    return ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 && shell("ip link set lo up") &&
           shell("ip link add tessel0 type veth peer name tessel1") && shell("ip addr add 10.77.0.1/24 dev tessel0") &&
           shell("ip link set tessel0 up") && shell("ip link set tessel1 up");
}();

void BM_OpusStereoUnderLoss(benchmark::State& state) {
    const int loss_percent = static_cast<int>(state.range(0));
    if (!namespace_ready) return state.SkipWithError("needs root, iproute2 and iptables for a network namespace");
    const std::string rule = "OUTPUT -p udp -m statistic --mode random --probability 0." +
                             std::string(loss_percent < 10 ? "0" : "") + std::to_string(loss_percent) + " -j DROP";
    for (auto _ : state) {
        ConnectedPair pair;
        if (auto failed = pair.connect(OpusApplication::Audio); !failed.empty()) return state.SkipWithError(failed.c_str());
        if (loss_percent > 0 && !shell("iptables -A " + rule)) return state.SkipWithError("iptables refused the rule");
        std::atomic<bool> stop{false};
        std::atomic<double> feeder_cpu{0};
        std::vector<std::thread> feeders;
        for (auto* runtime : {&pair.host, &pair.guest})
            feeders.push_back(tone_feeder(ConnectedPair::send_rings(*runtime, 2), stop, feeder_cpu));
        std::this_thread::sleep_for(std::chrono::seconds(20));
        stop = true;
        for (auto& feeder : feeders) feeder.join();
        if (loss_percent > 0) shell("iptables -D " + rule);
        double packets = 0, lost = 0;
        for (auto* runtime : {&pair.host, &pair.guest}) {
            const auto stats = rtc::peer_stats_json(runtime->sessions.find("w")->peer_figures());
            for (const auto& [id, figures] : stats.items()) {
                packets += figures["packets"].get<double>();
                lost += figures["lost"].get<double>();
            }
        }
        state.counters["frames_in"] = packets;
        state.counters["frames_concealed"] = lost;
        state.counters["concealed_percent"] = packets + lost > 0 ? 100.0 * lost / (packets + lost) : -1.0;
    }
}
BENCHMARK(BM_OpusStereoUnderLoss)->Arg(0)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessel
