// Network audio benchmarks: end-to-end latency sender -> UDP on 127.0.0.1 -> receiver -> source at the default
// buffer; CPU of one sent Opus stereo stream (the sender's ticks: drain, encode, frame, send) and of one received
// one (decode, registry, jitter control); and how well loss is concealed at 5 % (the receiver's path against
// libopus concealment applied directly, and the PCM path, in one run).
#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <opus/opus.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <random>
#include <thread>

#include "core/log.h"
#include "net/net_audio_frame.h"
#include "net/net_frame_decoder.h"
#include "net/net_frame_encoder.h"
#include "net/net_receiver.h"
#include "net/net_sender.h"
#include "streams/stream_source.h"

namespace tessel::net {
namespace {

std::vector<float> tone(std::size_t n, double f1 = 440.0, double f2 = 1250.0) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / 48000.0;
        x[i] = float(0.3 * std::sin(2 * std::numbers::pi * f1 * t) + 0.2 * std::sin(2 * std::numbers::pi * f2 * t));
    }
    return x;
}

std::vector<std::vector<std::uint8_t>> encode(NetCodec codec, std::uint8_t index, std::span<const float> x) {
    auto e = new_net_encoder(codec, 64000, OPUS_APPLICATION_AUDIO);
    std::uint16_t seq = 0;
    std::vector<std::vector<std::uint8_t>> frames;
    NetFrameSink sink{static_cast<std::uint8_t>(codec), index, &seq, &frames, nullptr};
    encode_net_frames(e, x, sink);
    return frames;
}

// Latency: a click every half second goes into the sender's ring in real time; the time until it leaves the
// source's pull (one 1024-frame block per period) is measured in samples. Manual time = the measured latency.
void BM_EndToEndLatency(benchmark::State& state) {
    log::set_console(false);
    const auto codec = static_cast<NetCodec>(state.range(0));
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread io_thread([&] { io.run(); });
    std::uint16_t port;
    {
        boost::asio::ip::udp::socket s(io, {boost::asio::ip::address_v4::loopback(), 0});
        port = s.local_endpoint().port();
    }
    double sum_ms = 0.0, worst_ms = 0.0;
    std::size_t clicks = 0;
    {
        NetReceivers receivers(io.get_executor());
        NetSenders senders(io.get_executor());
        auto rx = receivers.start("rx", port);
        auto source = rx->registry()->attach_stream_source(48000, true);
        auto tx = senders.get_or_start("tx", {*parse_socket_address("127.0.0.1", port), codec, 128000,
                                              OpusApplication::LowDelay});
        auto ring = new_sample_ring(96000);
        std::vector<SampleRingConsumer> rings;
        rings.push_back(std::move(ring.second));
        set_net_sender_rings(*tx, std::move(rings));
        const auto period = std::chrono::nanoseconds(1'000'000'000LL * 1024 / 48000);
        std::vector<float> in(1024), out(1024);
        std::uint64_t written = 0, pulled = 0;
        std::vector<std::uint64_t> click_at;
        std::size_t matched = 0;
        auto next = std::chrono::steady_clock::now();
        for (auto _ : state) {
            // Ten seconds of real time per iteration; the first two settle the buffer.
            for (int b = 0; b < 470; ++b) {
                std::fill(in.begin(), in.end(), 0.0f);
                if ((written / 1024) % 24 == 0) {
                    in[100] = 0.9f;
                    click_at.push_back(written + 100);
                }
                ring.first.write(in.data(), in.size());
                written += 1024;
                source.pull_stream_block(out);
                for (std::size_t i = 0; i < out.size(); ++i) {
                    if (out[i] > 0.3f && matched < click_at.size() && pulled + i > click_at[matched]) {
                        const double ms = double(pulled + i - click_at[matched]) * 1000.0 / 48000.0;
                        if (click_at[matched] > 2 * 48000) {
                            sum_ms += ms;
                            worst_ms = std::max(worst_ms, ms);
                            ++clicks;
                        }
                        ++matched;
                        i += 200;  // past the click's ringing
                    }
                }
                pulled += 1024;
                next += period;
                std::this_thread::sleep_until(next);
            }
            state.SetIterationTime(clicks ? sum_ms / double(clicks) / 1000.0 : 0.0);
        }
        state.counters["latency_ms"] = clicks ? sum_ms / double(clicks) : -1.0;
        state.counters["worst_ms"] = worst_ms;
        state.counters["target_ms"] = double(LAN_STREAM_JITTER.initial_target) * 1000.0 / 48000.0;
        state.counters["final_target_ms"] = double(source.target()) * 1000.0 / 48000.0;
        state.counters["clicks"] = double(clicks);
    }
    guard.reset();
    io.stop();
    io_thread.join();
}
BENCHMARK(BM_EndToEndLatency)->Arg(int(NetCodec::PcmI16))->Arg(int(NetCodec::Opus))->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// CPU: one sent Opus stereo stream at the node's default settings (96 kbit/s per channel, "audio"), as the running
// sender task spends it: the bench writes 1024 frames per channel every 21.3 ms into the two channel rings of a
// real sender on its own run-time thread, which drains, encodes and sends them to a UDP socket on 127.0.0.1 every
// 20 ms. cpu_percent is the run-time thread's processor time over 10 s of real time, as a share of one core.
// Beside it, in the same 10 s, a thread of its own runs libopus alone on the same audio at the sender's cadence
// (two frames every 20 ms, so with the caches as cold as the sender finds them): libopus_percent, and
// own_percent = cpu_percent - libopus_percent is what the sender spends beside libopus. encode_percent is
// libopus for the same audio back to back afterwards (warm caches).
void BM_SendOpusStereo(benchmark::State& state) {
    log::set_console(false);
    const auto x = tone(48000 * 12);
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread io_thread([&] { io.run(); });
    clockid_t io_clock{};
    pthread_getcpuclockid(io_thread.native_handle(), &io_clock);
    auto cpu_of = [](clockid_t clock) {
        timespec t{};
        clock_gettime(clock, &t);
        return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
    };
    boost::asio::ip::udp::socket sink(io, {boost::asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = sink.local_endpoint().port();
    double cpu_percent = 0.0, encode_percent = 0.0, libopus_percent = 0.0;
    std::uint64_t packets = 0;
    {
        NetSenders senders(io.get_executor());
        auto tx = senders.get_or_start("tx", {*parse_socket_address("127.0.0.1", port), NetCodec::Opus, 96000,
                                              OpusApplication::Audio});
        auto left = new_sample_ring(96000), right = new_sample_ring(96000);
        std::vector<SampleRingConsumer> rings;
        rings.push_back(std::move(left.second));
        rings.push_back(std::move(right.second));
        set_net_sender_rings(*tx, std::move(rings));
        const auto period = std::chrono::nanoseconds(1'000'000'000LL * 1024 / 48000);
        for (auto _ : state) {
            // libopus alone at the sender's cadence, for the same 10 s.
            std::atomic<bool> done{false};
            double cadence_cpu = 0.0, cadence_wall = 1.0;
            std::thread cadence([&] {
                auto l = new_net_encoder(NetCodec::Opus, 96000, OPUS_APPLICATION_AUDIO);
                auto r = new_net_encoder(NetCodec::Opus, 96000, OPUS_APPLICATION_AUDIO);
                std::vector<std::uint8_t> packet(NET_MAX_PACKET_BYTES);
                const double start = cpu_of(CLOCK_THREAD_CPUTIME_ID);
                const auto wall_start = std::chrono::steady_clock::now();
                auto next = wall_start;
                for (std::size_t f = 0; !done.load(); ++f) {
                    const float* frame = x.data() + (f * 960) % (x.size() - 960);
                    benchmark::DoNotOptimize(
                        opus_encode_float(l.opus.get(), frame, 960, packet.data(), opus_int32(packet.size())));
                    benchmark::DoNotOptimize(
                        opus_encode_float(r.opus.get(), frame, 960, packet.data(), opus_int32(packet.size())));
                    next += std::chrono::milliseconds(20);
                    std::this_thread::sleep_until(next);
                }
                cadence_cpu = cpu_of(CLOCK_THREAD_CPUTIME_ID) - start;
                cadence_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
            });
            const double io_start = cpu_of(io_clock);
            const auto wall_start = std::chrono::steady_clock::now();
            auto next = wall_start;
            for (std::size_t b = 0; b < 469; ++b) {  // 10 s
                const float* block = x.data() + (b * 1024) % (x.size() - 1024);
                left.first.write(block, 1024);
                right.first.write(block, 1024);
                next += period;
                std::this_thread::sleep_until(next);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(40));  // the last tick
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
            cpu_percent = 100.0 * (cpu_of(io_clock) - io_start) / wall;
            done = true;
            cadence.join();
            libopus_percent = 100.0 * cadence_cpu / cadence_wall;
            // libopus alone for the same 10 s of two channels, back to back on this thread.
            auto l = new_net_encoder(NetCodec::Opus, 96000, OPUS_APPLICATION_AUDIO);
            auto r = new_net_encoder(NetCodec::Opus, 96000, OPUS_APPLICATION_AUDIO);
            std::vector<std::uint8_t> packet(NET_MAX_PACKET_BYTES);
            const double enc_start = cpu_of(CLOCK_THREAD_CPUTIME_ID);
            for (std::size_t f = 0; f < 500; ++f) {
                const float* frame = x.data() + f * 960;
                benchmark::DoNotOptimize(
                    opus_encode_float(l.opus.get(), frame, 960, packet.data(), opus_int32(packet.size())));
                benchmark::DoNotOptimize(
                    opus_encode_float(r.opus.get(), frame, 960, packet.data(), opus_int32(packet.size())));
            }
            encode_percent = 100.0 * (cpu_of(CLOCK_THREAD_CPUTIME_ID) - enc_start) / 10.0;
            state.SetIterationTime(wall);
        }
        packets = tx->stats().packets;
    }
    state.counters["cpu_percent"] = cpu_percent;
    state.counters["libopus_percent"] = libopus_percent;
    state.counters["own_percent"] = cpu_percent - libopus_percent;
    state.counters["encode_percent"] = encode_percent;
    state.counters["packets"] = double(packets);
    guard.reset();
    io.stop();
    io_thread.join();
}
BENCHMARK(BM_SendOpusStereo)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// CPU: one second of a received Opus stereo stream (100 datagrams) through the receiver and the pulls of a
// stereo source that fall in that second. cpu_percent = time per second of audio, as a share of one core.
// The ten seconds of encoded frames repeat with their sequence numbers counting on, so the receiver sees one
// continuous stream. Arg 0: sender and receiver on one clock (the drift ratio settles at exactly 1); arg 1:
// the sender's clock 0.01 % fast (the ratio settles just above 1); arg 2: no source attached, so only the
// datagram checks and the decode are measured.
void BM_ReceiveOpusStereo(benchmark::State& state) {
    log::set_console(false);
    const auto x = tone(48000 * 10);
    const auto left = encode(NetCodec::Opus, 0, x);
    const auto right = encode(NetCodec::Opus, 1, x);
    NetReceiver receiver(5004);
    const bool pull = state.range(0) != 2;
    const double pulls_per_frame = 960.0 / 1024.0 * (state.range(0) == 1 ? 1.0001 : 1.0);
    std::optional<StreamSource> source;
    if (pull) source.emplace(receiver.registry()->attach_stream_source(48000, true));
    std::vector<float> block(2048);
    std::vector<std::uint8_t> datagram;
    auto send = [&](const std::vector<std::uint8_t>& frame, std::uint8_t index, std::uint16_t sequence) {
        datagram.assign(frame.begin(), frame.end());
        write_net_frame_header(datagram.data(), frame[0], index, sequence);
        receiver.handle_datagram(datagram);
    };
    std::size_t frame = 0;
    double pulls_owed = 0.0;
    for (auto _ : state) {
        for (int k = 0; k < 50; ++k) {
            send(left[frame % left.size()], 0, std::uint16_t(frame));
            send(right[frame % right.size()], 1, std::uint16_t(frame));
            ++frame;
            pulls_owed += pulls_per_frame;
            while (pulls_owed >= 1.0) {
                if (source) source->pull_stream_block(block);
                pulls_owed -= 1.0;
            }
        }
        benchmark::DoNotOptimize(block.data());
    }
    state.counters["cpu_percent"] =
        benchmark::Counter(double(state.iterations()) / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (source) state.counters["final_ratio"] = source->ratio();
}
BENCHMARK(BM_ReceiveOpusStereo)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

double snr_db(std::span<const float> ref, std::span<const float> got) {
    double s = 0, e = 0;
    for (std::size_t i = 0; i < std::min(ref.size(), got.size()); ++i) {
        s += double(ref[i]) * ref[i];
        e += double(ref[i] - got[i]) * (ref[i] - got[i]);
    }
    return 10.0 * std::log10(s / std::max(e, 1e-20));
}

// Concealment at 5 % loss, one run: the same lost frames for (a) the receiver (conceal when the next frame
// arrives), (b) libopus concealment called directly at each loss, and (c) pcm-i16 (silence for a lost frame).
// Each is compared with the lossless decode of its own codec.
void BM_ConcealmentAtFivePercentLoss(benchmark::State& state) {
    log::set_console(false);
    const auto x = tone(48000 * 20);
    const auto opus = encode(NetCodec::Opus, 0, x);
    const auto pcm = encode(NetCodec::PcmI16, 0, x);
    std::mt19937 rng(5);
    std::vector<bool> lost(opus.size());
    for (std::size_t i = 1; i < lost.size(); ++i) lost[i] = rng() % 100 < 5;
    double receiver_snr = 0, direct_snr = 0, pcm_snr = 0;
    for (auto _ : state) {
        // Lossless references.
        auto ref_dec = new_net_decoder();
        std::vector<float> ref;
        for (const auto& f : opus) decode_net_frame(ref_dec, NetCodec::Opus, std::span(f).subspan(4), ref);
        // (a) the receiver's calls: concealment of the gap when the next frame arrives, then its decode.
        std::vector<float> via_receiver;
        {
            auto dec = new_net_decoder();
            std::uint16_t gap = 0;
            for (std::size_t i = 0; i < opus.size(); ++i) {
                if (lost[i]) {
                    ++gap;
                    continue;
                }
                if (gap) conceal_lost_frames(dec, NetCodec::Opus, gap, via_receiver);
                gap = 0;
                decode_net_frame(dec, NetCodec::Opus, std::span(opus[i]).subspan(4), via_receiver);
            }
        }
        // (b) libopus concealment at the moment of each loss.
        std::vector<float> direct;
        {
            int err = 0;
            OpusDecoder* d = opus_decoder_create(48000, 1, &err);
            std::vector<float> buf(960);
            for (std::size_t i = 0; i < opus.size(); ++i) {
                const int n = lost[i] ? opus_decode_float(d, nullptr, 0, buf.data(), 960, 0)
                                      : opus_decode_float(d, opus[i].data() + 4, opus_int32(opus[i].size() - 4),
                                                          buf.data(), 960, 0);
                direct.insert(direct.end(), buf.begin(), buf.begin() + std::max(n, 0));
            }
            opus_decoder_destroy(d);
        }
        // (c) pcm-i16 through the receiver's concealment (silence).
        std::vector<float> pcm_ref, pcm_got;
        std::vector<bool> pcm_lost(pcm.size());
        for (std::size_t i = 1; i < pcm_lost.size(); ++i) pcm_lost[i] = rng() % 100 < 5;
        {
            auto d1 = new_net_decoder(), d2 = new_net_decoder();
            std::uint16_t gap = 0;
            for (std::size_t i = 0; i < pcm.size(); ++i) {
                decode_net_frame(d1, NetCodec::PcmI16, std::span(pcm[i]).subspan(4), pcm_ref);
                if (pcm_lost[i]) {
                    ++gap;
                    continue;
                }
                if (gap) conceal_lost_frames(d2, NetCodec::PcmI16, gap, pcm_got);
                gap = 0;
                decode_net_frame(d2, NetCodec::PcmI16, std::span(pcm[i]).subspan(4), pcm_got);
            }
        }
        receiver_snr = snr_db(ref, via_receiver);
        direct_snr = snr_db(ref, direct);
        pcm_snr = snr_db(pcm_ref, pcm_got);
        benchmark::DoNotOptimize(via_receiver.data());
    }
    state.counters["receiver_snr_db"] = receiver_snr;
    state.counters["opus_plc_snr_db"] = direct_snr;
    state.counters["pcm_silence_snr_db"] = pcm_snr;
    std::size_t n_lost = 0;
    for (bool l : lost) n_lost += l;
    state.counters["lost_frames"] = double(n_lost);
}
BENCHMARK(BM_ConcealmentAtFivePercentLoss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessel::net
