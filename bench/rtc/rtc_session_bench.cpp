// Two nodes' WebRTC sessions in one process on webrtcbin, connected by the manual codes over the machine's own
// IPv4 addresses: the time from applying the answer code to "audio://webrtc_connected" on the offering side; the
// resident memory one connected peer adds (the high-water mark's growth over both peers, halved); and the
// processor time of one peer sending and receiving an Opus stereo stream (96 kbit/s), stack included: both
// sessions' send rings are fed in real time for 10 s, and the process's time less the feeders' own, halved; the
// added latency from one side's send ring to the other side's graph source, read at output pace, and where it
// sits. (A host with eight guests is rtc_room_bench's.)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <fstream>
#include <future>
#include <mutex>
#include <numbers>
#include <numeric>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <opus/opus.h>

#include "async/executor.h"
#include "core/log.h"
#include "core/sample_ring.h"
#include "core/thread_name.h"
#include "dsp/resampler.h"
#include "net/net_audio_frame.h"
#include "net/net_frame_decoder.h"
#include "net/net_frame_encoder.h"
#include "platform/gstreamer/webrtcbin_peer_connection.h"
#include "rtc/session/manual_handshake.h"
#include "rtc/session/session_registry.h"
#include "rtc/session/session_state_json.h"
#include "session_pair.h"
#include "streams/stream_source.h"

namespace tessel {
namespace {

using namespace bench;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// libopus at one peer's cadence until `stop`: two mono channels encoded (96 kbit/s, "audio") and two decoded every
// 20 ms, with the settings the send pump and the receive path use; its thread's time is added to `cpu`.
std::thread libopus_alone(std::atomic<bool>& stop, std::atomic<double>& cpu) {
    return std::thread([&stop, &cpu] {
        set_thread_name("opus-alone");
        std::vector<net::NetFrameEncoder> encoders;
        std::vector<net::NetFrameDecoder> decoders;
        for (int c = 0; c < 2; ++c) {
            encoders.push_back(net::new_net_encoder(NetCodec::Opus, 96000, OPUS_APPLICATION_AUDIO));
            decoders.push_back(net::new_net_decoder());
        }
        std::vector<float> block(960), decoded;
        std::uint16_t sequence = 0;
        std::size_t n = 0;
        auto next = Clock::now();
        while (!stop) {
            for (auto& x : block) x = 0.5f * float(std::sin(2 * std::numbers::pi * 1000.0 * double(n++) / 48000.0));
            for (int c = 0; c < 2; ++c) {
                std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> frames;
                net::NetFrameSink sink{2, std::uint8_t(c), &sequence, nullptr, &frames};
                net::encode_net_frames(encoders[c], block, sink);
                for (const auto& frame : frames) {
                    decoded.clear();
                    net::decode_net_frame(decoders[c], NetCodec::Opus,
                                          std::span<const std::uint8_t>(frame->data() + 4, frame->size() - 4), decoded);
                }
            }
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
        cpu = cpu + thread_cpu_s();
    });
}

void BM_OpusStereoPeer(benchmark::State& state) {
    for (auto _ : state) {
        ConnectedPair pair;
        const long rss_before = peak_rss_kib();
        if (auto failed = pair.connect(OpusApplication::Audio); !failed.empty()) return state.SkipWithError(failed.c_str());
        state.counters["answer_to_connected_ms"] = pair.answer_to_connected_ms;

        // Both sessions send two channels of Opus, fed in real time by one thread each. Beside them, libopus
        // alone does one peer's share (two channels encoded and two decoded every 20 ms) on a thread of its own.
        std::atomic<bool> stop{false};
        std::atomic<double> feeder_cpu{0}, opus_cpu{0};
        std::vector<std::thread> feeders;
        for (auto* runtime : {&pair.host, &pair.guest})
            feeders.push_back(tone_feeder(ConnectedPair::send_rings(*runtime, 2), stop, feeder_cpu));
        feeders.push_back(libopus_alone(stop, opus_cpu));
        const auto threads_before = thread_cpu_by_name();
        const double busy = process_percent_over(std::chrono::seconds(10));
        const auto threads_after = thread_cpu_by_name();
        stop = true;
        for (auto& feeder : feeders) feeder.join();
        // The split: the run time's workers (our tasks with the codec and the stack calls they make; the system cuts
        // their names to "command-worker:"; the feeders and the waiting main thread carry the process's, less the
        // feeders' own time) from the scheduler's per-thread nanoseconds, the stack's own threads (webrtcbin,
        // libnice, SCTP, DTLS) as the rest of the process's time, and libopus alone at the same cadence.
        double workers = -feeder_cpu;
        for (const auto& [name, after] : threads_after) {
            const auto before = threads_before.find(name);
            if (name.starts_with("command-worker") || name == "rtc_session_ben")
                workers += after - (before == threads_before.end() ? 0.0 : before->second);
        }
        const double peer_percent = (busy - 100.0 * (feeder_cpu + opus_cpu) / 10.0) / 2.0;
        state.counters["run_time_workers_percent"] = 100.0 * workers / 10.0 / 2.0;
        state.counters["stack_threads_percent"] = peer_percent - 100.0 * workers / 10.0 / 2.0;
        state.counters["libopus_alone_percent"] = 100.0 * opus_cpu / 10.0;
        state.counters["peer_cpu_percent_of_core"] = peer_percent;
        state.counters["peak_rss_kib_per_peer"] = double(peak_rss_kib() - rss_before) / 2.0;
        for (auto* runtime : {&pair.host, &pair.guest}) {
            const auto packets = rtc::peer_stats_json(runtime->sessions.find("w")->peer_figures());
            for (const auto& [id, figures] : packets.items())
                state.counters[runtime == &pair.host ? "host_packets_in" : "guest_packets_in"] =
                    figures["packets"].get<double>();
        }
    }
}
BENCHMARK(BM_OpusStereoPeer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where a pulled sample's delay sits, in samples at 48 kHz, beside the measured latency: what the graph source's
// converter adds (the peak of an impulse through a 48 kHz to 48 kHz stream converter), the codec's look-ahead, and
// the unfinished frame the sender's encoder holds on average when 1024-frame blocks are cut into frames of
// `frame` samples (one pump tick per block: the remainders k x 1024 mod frame, averaged over their cycle).
double converter_delay_samples() {
    auto made = new_stream_resampler(48000, 48000, 1024, 1);
    if (!made) return -1.0;
    std::vector<float> input(made->input_frames_next(), 0.0f), output;
    input[0] = 1.0f;
    std::size_t at = 0, peak = 0;
    float best = 0.0f;
    for (int run = 0; run < 3; ++run) {
        output.clear();
        if (!resample_stream_block(*made, input, output)) return -1.0;
        for (std::size_t i = 0; i < output.size(); ++i)
            if (std::abs(output[i]) > best) best = std::abs(output[i]), peak = at + i;
        at += output.size();
        input.assign(made->input_frames_next(), 0.0f);
    }
    return double(peak);
}

double opus_lookahead_samples(OpusApplication application) {
    OpusEncoder* encoder = opus_encoder_create(48000, 1, opus_application_constant(application), nullptr);
    opus_int32 lookahead = 0;
    opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead));
    opus_encoder_destroy(encoder);
    return double(lookahead);
}

double frame_assembly_samples(std::size_t frame) {
    const std::size_t cycle = frame / std::gcd(frame, std::size_t(1024));
    double sum = 0;
    for (std::size_t k = 0; k < cycle; ++k) sum += double(k * 1024 % frame);
    return sum / double(cycle);
}

// Added latency, one machine, the default buffer: the host's send ring is written one 1024-frame block per period
// in real time, as a pipeline's send role writes it, and the guest's incoming streams are read by a graph source
// one block per period right after, as a speaker's sink thread reads them (the device's own buffer is not
// counted). A click every half second; the latency is the distance in samples from where it was written to where
// it is pulled out, over 12 s after 3 s of settling. Since the pull follows the write, that distance is what lies
// between the two at the pull: the receive buffer before the pull (the level the jitter target holds; its minimum
// and maximum, over the same 12 s), the encoder's unfinished frame, the codec's look-ahead, the converter's delay,
// and what is on its way (the rest: pump, data channel, stack, decoding). `receive_buffer_ms` is the level right
// after the pull before the click's, the figure earlier runs gave. Opus "audio" and "low-delay", and "pcm-i16"
// (no codec delay, 600-sample frames). Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true for
// the min, median and max of N runs.
void BM_AddedLatency(benchmark::State& state) {
    const auto codec = static_cast<NetCodec>(state.range(0));
    const auto application = static_cast<OpusApplication>(state.range(1));  // 0 audio, 2 low-delay
    for (auto _ : state) {
        ConnectedPair pair;
        if (auto failed = pair.connect(application); !failed.empty()) return state.SkipWithError(failed.c_str());
        auto producers = ConnectedPair::send_rings(pair.host, 1, codec);
        auto source = pair.guest.sessions.find("w")->streams->attach_stream_source(48000, true);
        const auto period = std::chrono::nanoseconds(1'000'000'000LL * 1024 / 48000);
        std::vector<float> in(1024), out(1024);
        std::uint64_t written = 0, pulled = 0;
        std::vector<std::uint64_t> click_at;
        std::size_t matched = 0, clicks = 0, levels = 0;
        double sum_ms = 0, worst_ms = 0, best_ms = 1e9, depth_ms = 0, level_sum = 0;
        std::size_t level_min = SIZE_MAX, level_max = 0;
        std::optional<std::size_t> depth_at_pull;
        std::string lane;  // the key of the host's stream at the guest, once it is heard
        auto next = Clock::now();
        for (int b = 0; b < 15 * 48000 / 1024; ++b) {
            std::fill(in.begin(), in.end(), 0.0f);
            if ((written / 1024) % 24 == 0) {
                in[100] = 0.9f;
                click_at.push_back(written + 100);
            }
            producers[0].write(in.data(), in.size());
            written += 1024;
            if (lane.empty()) {
                const auto peers = rtc::peer_stats_json(pair.guest.sessions.find("w")->peer_figures());
                for (const auto& [id, figures] : peers.items()) lane = id + ":0";
            }
            if (auto level = lane.empty() ? std::nullopt : source.lane_level(lane); level && written > 3 * 48000) {
                level_sum += double(*level);
                level_min = std::min(level_min, *level);
                level_max = std::max(level_max, *level);
                ++levels;
            }
            source.pull_stream_block(out);
            for (std::size_t i = 0; i < out.size(); ++i) {
                if (std::abs(out[i]) > 0.2f && matched < click_at.size() && pulled + i > click_at[matched]) {
                    const double ms = double(pulled + i - click_at[matched]) * 1000.0 / 48000.0;
                    if (click_at[matched] > 3 * 48000) {
                        sum_ms += ms;
                        worst_ms = std::max(worst_ms, ms);
                        best_ms = std::min(best_ms, ms);
                        if (depth_at_pull) depth_ms += double(*depth_at_pull) * 1000.0 / 48000.0;
                        ++clicks;
                    }
                    ++matched;
                    i += 200;  // past the click's ringing
                }
            }
            // The lane's depth after this pull, for the next click to come out of.
            if (!lane.empty()) depth_at_pull = source.lane_level(lane);
            // Clicks lost on the way are given up once a later one is due out.
            while (matched + 1 < click_at.size() && pulled > click_at[matched + 1]) ++matched;
            pulled += 1024;
            next += period;
            std::this_thread::sleep_until(next);
        }
        const auto ms = [](double samples) { return samples * 1000.0 / 48000.0; };
        const double latency = clicks ? sum_ms / double(clicks) : -1.0;
        const double buffer = levels ? ms(level_sum / double(levels)) : -1.0;
        const double assembly = ms(frame_assembly_samples(net::net_codec_frame_samples(codec)));
        const double lookahead = codec == NetCodec::Opus ? ms(opus_lookahead_samples(application)) : 0.0;
        const double converter = ms(converter_delay_samples());
        state.counters["latency_ms"] = latency;
        state.counters["best_ms"] = clicks ? best_ms : -1.0;
        state.counters["worst_ms"] = worst_ms;
        state.counters["clicks"] = double(clicks);
        state.counters["buffer_before_pull_ms"] = buffer;
        state.counters["buffer_before_pull_min_ms"] = levels ? ms(double(level_min)) : -1.0;
        state.counters["buffer_before_pull_max_ms"] = levels ? ms(double(level_max)) : -1.0;
        state.counters["frame_assembly_ms"] = assembly;
        state.counters["codec_lookahead_ms"] = lookahead;
        state.counters["converter_ms"] = converter;
        state.counters["on_the_way_ms"] = clicks && levels ? latency - buffer - assembly - lookahead - converter : -1.0;
        state.counters["receive_buffer_ms"] = clicks ? depth_ms / double(clicks) : -1.0;
        state.counters["initial_target_ms"] = ms(double(rtc::WEBRTC_STREAM_JITTER.initial_target));
        state.counters["final_target_ms"] = ms(double(source.target()));
        state.SetIterationTime(latency > 0 ? latency / 1000.0 : 0.0);
    }
}
double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double most(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }
BENCHMARK(BM_AddedLatency)
    ->ArgNames({"codec", "application"})
    ->Args({int(NetCodec::Opus), int(OpusApplication::Audio)})
    ->Args({int(NetCodec::Opus), int(OpusApplication::LowDelay)})
    ->Args({int(NetCodec::PcmI16), int(OpusApplication::Audio)})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", least)
    ->ComputeStatistics("max", most);

}  // namespace
}  // namespace tessel
