// Frames of every codec byte for byte, decoding and concealment, and our Opus frames decoded by an Opus decoder
// that is not libopus (ffmpeg's own), so a framing or packet fault cannot hide behind a matching decoder.
#include <gtest/gtest.h>
#include <ogg/ogg.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>

#include "core/log.h"
#include "net/net_audio_frame.h"
#include "net/net_frame_decoder.h"
#include "net/net_frame_encoder.h"
#include "support/sine_analysis.h"

namespace tessel::net {
namespace {

using Frames = std::vector<std::vector<std::uint8_t>>;

struct Stream {
    NetFrameEncoder encoder;
    std::uint16_t sequence = 0;
    Frames frames;
    std::uint8_t index = 0;
    void push(std::span<const float> samples) {
        NetFrameSink sink{static_cast<std::uint8_t>(encoder.codec), index, &sequence, &frames, nullptr};
        encode_net_frames(encoder, samples, sink);
    }
};

Stream stream(NetCodec codec, std::uint8_t index = 0, std::uint32_t bitrate = 64000) {
    return Stream{new_net_encoder(codec, bitrate, 2049), 0, {}, index};
}

std::vector<float> sine(std::size_t n, double freq = 440.0, double amp = 0.5, std::size_t offset = 0) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = float(amp * std::sin(2 * std::numbers::pi * freq * double(i + offset) / 48000.0));
    return x;
}

TEST(NetCodecTest, PcmF32FramesAreExactAndCarryTheirHeader) {
    auto s = stream(NetCodec::PcmF32, 3);
    const auto x = sine(299);
    s.push(x);
    EXPECT_TRUE(s.frames.empty());
    const float last = 0.25f;
    s.push(std::span(&last, 1));
    ASSERT_EQ(s.frames.size(), 1u);
    const auto& f = s.frames[0];
    ASSERT_EQ(f.size(), 1204u);
    EXPECT_EQ(f[0], 0);
    EXPECT_EQ(f[1], 3);
    EXPECT_EQ(f[2], 0);
    EXPECT_EQ(f[3], 0);
    for (std::size_t i = 0; i < 300; ++i) {
        const float want = i < 299 ? x[i] : last;
        std::uint32_t bits;
        std::memcpy(&bits, &want, 4);
        for (int b = 0; b < 4; ++b) ASSERT_EQ(f[4 + i * 4 + b], std::uint8_t(bits >> (8 * b))) << i;
    }
    EXPECT_TRUE(s.encoder.pending.empty());
}

TEST(NetCodecTest, SequencesCountPerStreamAndWrap) {
    auto s = stream(NetCodec::PcmI16);
    s.sequence = 65534;
    s.push(std::vector<float>(600 * 2 + 300, 0.0f));  // two and a half frames
    ASSERT_EQ(s.frames.size(), 2u);
    EXPECT_EQ(s.encoder.pending.size(), 300u);
    auto seq = [](const std::vector<std::uint8_t>& f) { return (f[2] << 8) | f[3]; };
    EXPECT_EQ(seq(s.frames[0]), 65534);
    EXPECT_EQ(seq(s.frames[1]), 65535);
    s.push(std::vector<float>(300, 0.0f));
    ASSERT_EQ(s.frames.size(), 3u);
    EXPECT_EQ(seq(s.frames[2]), 0);
    EXPECT_EQ(s.sequence, 1);
}

TEST(NetCodecTest, PcmI16ClampsAndTruncates) {
    const struct {
        float in;
        std::int16_t out;
    } cases[] = {{1.0f, 32767}, {2.0f, 32767}, {-1.0f, -32767}, {-2.0f, -32767}, {NAN, 0},
                 {0.5f, 16383}, {-0.5f, -16383}, {INFINITY, 32767}, {-INFINITY, -32767}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(net_i16_sample(c.in), c.out);
    }
    auto s = stream(NetCodec::PcmI16);
    std::vector<float> x(600, 0.0f);
    x[0] = 1.0f;
    x[1] = -2.0f;
    s.push(x);
    ASSERT_EQ(s.frames.size(), 1u);
    ASSERT_EQ(s.frames[0].size(), 1204u);
    EXPECT_EQ(s.frames[0][4], 0xff);
    EXPECT_EQ(s.frames[0][5], 0x7f);
    EXPECT_EQ(s.frames[0][6], 0x01);  // -32767 = 0x8001
    EXPECT_EQ(s.frames[0][7], 0x80);
}

TEST(NetCodecTest, HeaderReaderRefusesShortAndUnknown) {
    const std::vector<std::uint8_t> ok{2, 7, 0x12, 0x34, 9};
    auto v = read_net_frame(ok);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->codec, NetCodec::Opus);
    EXPECT_EQ(v->stream_index, 7);
    EXPECT_EQ(v->sequence, 0x1234);
    EXPECT_EQ(v->payload.size(), 1u);
    EXPECT_FALSE(read_net_frame(std::vector<std::uint8_t>{0, 0, 0}));
    EXPECT_FALSE(read_net_frame(std::vector<std::uint8_t>{3, 0, 0, 0}));
    EXPECT_TRUE(read_net_frame(std::vector<std::uint8_t>{1, 0, 0, 0}));
}

// A frame carries at most one frame of its codec (so neither its samples nor the concealment repeating its length
// grow with a sender's choice): 1200 bytes of PCM, an Opus packet of 4096 bytes; one byte more is refused.
TEST(NetCodecTest, HeaderReaderRefusesPayloadsLongerThanTheCodecsFrame) {
    struct Case {
        NetCodec codec;
        std::size_t longest;
    };
    for (const auto& c : {Case{NetCodec::PcmF32, 1200}, Case{NetCodec::PcmI16, 1200}, Case{NetCodec::Opus, 4096}}) {
        SCOPED_TRACE(static_cast<int>(c.codec));
        std::vector<std::uint8_t> frame(4 + c.longest, 0);
        frame[0] = static_cast<std::uint8_t>(c.codec);
        EXPECT_TRUE(read_net_frame(frame));
        frame.push_back(0);
        EXPECT_FALSE(read_net_frame(frame));
    }
}

// One rule for every remote sender: stream 0 always, then the sender's channels, never more than the hard cap.
TEST(NetCodecTest, ARemoteSenderOpensStreamsBelowItsChannelCountUpToTheCap) {
    struct Case {
        std::uint32_t channels;
        std::uint32_t opened;
    };
    for (const std::uint32_t most : {LAN_STREAMS_MAX, PEER_STREAMS_MAX}) {
        for (const auto& c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{most, most}, Case{most + 1, most},
                              Case{255, most}, Case{4294967295u, most}}) {
            SCOPED_TRACE(testing::Message() << c.channels << " channels, at most " << most);
            EXPECT_EQ(remote_stream_count(c.channels, most), c.opened);
            EXPECT_TRUE(accepts_remote_stream(static_cast<std::uint8_t>(c.opened - 1), c.channels, most));
            EXPECT_FALSE(accepts_remote_stream(static_cast<std::uint8_t>(c.opened), c.channels, most));
        }
    }
    EXPECT_EQ(LAN_STREAMS_MAX, 64u);
    EXPECT_EQ(PEER_STREAMS_MAX, 32u);
}

// What a sender puts in a frame reaches the pipeline within +-NET_MAX_SAMPLE_MAGNITUDE, finite, and the frames
// that had to be clamped are told apart; pcm-i16 cannot leave the range.
TEST(NetCodecTest, DecodedSamplesAreClampedAndTheClampedFramesTold) {
    auto d = new_net_decoder();
    std::vector<float> out;
    const float loud[4] = {3.0f, -1e9f, 1.5f, -2.0f};
    EXPECT_TRUE(decode_net_frame(d, NetCodec::PcmF32, std::span(reinterpret_cast<const std::uint8_t*>(loud), 16), out));
    EXPECT_EQ(out, (std::vector<float>{2.0f, -2.0f, 1.5f, -2.0f}));
    out.clear();
    const float fine[2] = {2.0f, -0.5f};
    EXPECT_FALSE(decode_net_frame(d, NetCodec::PcmF32, std::span(reinterpret_cast<const std::uint8_t*>(fine), 8), out));
    out.clear();
    const std::uint8_t i16[4] = {0xff, 0x7f, 0x00, 0x80};
    EXPECT_FALSE(decode_net_frame(d, NetCodec::PcmI16, i16, out));

    // Random bytes as Opus packets: libopus alone turns some into values far beyond full scale.
    std::mt19937 rng(7);
    auto od = new_net_decoder();
    std::size_t clamped = 0;
    float largest = 0.0f;
    for (int i = 0; i < 3000; ++i) {
        std::vector<std::uint8_t> packet(1 + rng() % 400);
        for (auto& b : packet) b = static_cast<std::uint8_t>(rng());
        out.clear();
        clamped += decode_net_frame(od, NetCodec::Opus, packet, out) ? 1 : 0;
        clamped += conceal_lost_frames(od, NetCodec::Opus, 2, out) ? 1 : 0;
        for (const float x : out) largest = std::max(largest, std::abs(x));
    }
    EXPECT_LE(largest, NET_MAX_SAMPLE_MAGNITUDE);
    EXPECT_GT(clamped, 0u) << "no random packet went beyond the bound";
}

// A sender of bad Opus frames at data-channel speed is logged at its 1st, 2nd, 4th, 8th, ... failure, counted
// across all the decoders it feeds, not once a frame.
TEST(NetCodecTest, OpusDecodeFailuresAreLoggedAtGrowingIntervals) {
    log::set_console(false);
    log::clear_logs();
    auto failures = std::make_shared<NetDecodeFailures>(0);
    auto a = new_net_decoder(failures);
    auto b = new_net_decoder(failures);
    const std::uint8_t junk[5] = {0xff, 0xff, 0xff, 0xff, 0xff};
    std::vector<float> out;
    for (int i = 0; i < 100; ++i) decode_net_frame(i % 2 ? a : b, NetCodec::Opus, junk, out);
    EXPECT_EQ(failures->load(), 100u);
    std::vector<std::string> logged;
    for (const auto& entry : log::get_logs())
        if (entry.message.starts_with("opus decode failed")) logged.push_back(entry.message);
    ASSERT_EQ(logged.size(), 7u) << "1, 2, 4, 8, 16, 32 and 64";
    EXPECT_NE(logged.back().find("failures=64"), std::string::npos) << logged.back();
}

TEST(NetCodecTest, DecodesPcmAndFallsBackToSilence) {
    auto d = new_net_decoder();
    std::vector<float> out;
    // An empty payload before anything decoded: one frame of the codec's length.
    decode_net_frame(d, NetCodec::PcmF32, {}, out);
    EXPECT_EQ(out.size(), 300u);
    // 7 bytes: one sample, trailing bytes ignored.
    out.clear();
    const float v = 0.75f;
    std::uint8_t bytes[7] = {};
    std::memcpy(bytes, &v, 4);
    decode_net_frame(d, NetCodec::PcmF32, bytes, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], 0.75f);
    // Later empty payloads repeat the last frame length in zeros.
    out.clear();
    decode_net_frame(d, NetCodec::PcmF32, {}, out);
    EXPECT_EQ(out.size(), 1u);
    // Non-finite floats from the wire become 0.
    out.clear();
    const float bad[3] = {NAN, INFINITY, 0.5f};
    decode_net_frame(d, NetCodec::PcmF32, std::span(reinterpret_cast<const std::uint8_t*>(bad), 12), out);
    EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f, 0.5f}));
    // i16: divided by 32767; -32768 slightly below -1.
    out.clear();
    const std::uint8_t i16[4] = {0xff, 0x7f, 0x00, 0x80};
    decode_net_frame(d, NetCodec::PcmI16, i16, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_FLOAT_EQ(out[1], -32768.0f / 32767.0f);
    // Garbage as Opus: silence of the last frame length (2).
    out.clear();
    const std::uint8_t junk[5] = {0xff, 0xff, 0xff, 0xff, 0xff};
    decode_net_frame(d, NetCodec::Opus, junk, out);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; }));
}

TEST(NetCodecTest, ConcealsWithSilenceForPcmAndPlcForOpus) {
    auto d = new_net_decoder();
    std::vector<float> out;
    std::vector<std::uint8_t> payload(1200, 0);
    decode_net_frame(d, NetCodec::PcmI16, payload, out);
    out.clear();
    conceal_lost_frames(d, NetCodec::PcmI16, 3, out);
    EXPECT_EQ(out.size(), 1800u);
    out.clear();
    conceal_lost_frames(d, NetCodec::PcmI16, 0, out);
    EXPECT_TRUE(out.empty());

    // Opus: after a tone, concealment continues it (not silence) for a frame or two.
    auto s = stream(NetCodec::Opus);
    s.push(sine(960 * 10));
    auto od = new_net_decoder();
    std::vector<float> decoded;
    for (const auto& f : s.frames) decode_net_frame(od, NetCodec::Opus, std::span(f).subspan(4), decoded);
    std::vector<float> concealed;
    conceal_lost_frames(od, NetCodec::Opus, 2, concealed);
    ASSERT_EQ(concealed.size(), 1920u);
    double energy = 0;
    for (std::size_t i = 0; i < 960; ++i) energy += concealed[i] * concealed[i];
    EXPECT_GT(energy / 960, 0.01);
}

TEST(NetCodecTest, OpusEncoderThatCannotBeMadeConsumesSamples) {
    NetFrameEncoder e = new_net_encoder(NetCodec::Opus, 64000, 12345);  // not an application libopus knows
    EXPECT_FALSE(e.opus);
    std::uint16_t seq = 0;
    Frames frames;
    NetFrameSink sink{2, 0, &seq, &frames, nullptr};
    encode_net_frames(e, sine(960 * 3), sink);
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(e.pending.empty());
    EXPECT_EQ(seq, 0);
}

TEST(NetCodecTest, SharedBufferSinkGetsTheSameBytes) {
    auto e1 = new_net_encoder(NetCodec::PcmF32, 0, 2049);
    auto e2 = new_net_encoder(NetCodec::PcmF32, 0, 2049);
    std::uint16_t s1 = 5, s2 = 5;
    Frames owned;
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> shared;
    NetFrameSink a{0, 1, &s1, &owned, nullptr};
    NetFrameSink b{0, 1, &s2, nullptr, &shared};
    const auto x = sine(600);
    encode_net_frames(e1, x, a);
    encode_net_frames(e2, x, b);
    ASSERT_EQ(shared.size(), 2u);
    EXPECT_EQ(owned[0], *shared[0]);
    EXPECT_EQ(owned[1], *shared[1]);
}

// Wraps Opus packets into an Ogg Opus file (mono, 48 kHz, no pre-skip) that any Opus decoder reads.
void write_ogg_opus(const std::filesystem::path& path, const Frames& frames) {
    ogg_stream_state os;
    ogg_stream_init(&os, 1234);
    std::ofstream file(path, std::ios::binary);
    auto flush = [&](bool force) {
        ogg_page page;
        while (force ? ogg_stream_flush(&os, &page) : ogg_stream_pageout(&os, &page)) {
            file.write(reinterpret_cast<const char*>(page.header), page.header_len);
            file.write(reinterpret_cast<const char*>(page.body), page.body_len);
        }
    };
    unsigned char head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1, 0, 0, 0x80, 0xbb, 0, 0, 0, 0, 0};
    ogg_packet op{head, 19, 1, 0, 0, 0};
    ogg_stream_packetin(&os, &op);
    flush(true);
    unsigned char tags[16] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 0, 0, 0, 0, 0, 0, 0, 0};
    op = ogg_packet{tags, 16, 0, 0, 0, 1};
    ogg_stream_packetin(&os, &op);
    flush(true);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        op = ogg_packet{const_cast<unsigned char*>(frames[i].data() + 4), long(frames[i].size() - 4), 0,
                        long(i + 1 == frames.size()), ogg_int64_t(960 * (i + 1)), ogg_int64_t(i + 2)};
        ogg_stream_packetin(&os, &op);
        flush(false);
    }
    flush(true);
    ogg_stream_clear(&os);
}

TEST(NetCodecTest, OpusFramesDecodeWithAnIndependentDecoder) {
    auto s = stream(NetCodec::Opus, 0, 96000);
    const std::size_t n = 960 * 100;
    s.push(sine(n, 1000.0, 0.5));
    ASSERT_EQ(s.frames.size(), 100u);
    for (std::size_t i = 0; i < s.frames.size(); ++i) {
        ASSERT_EQ(s.frames[i][0], 2);
        ASSERT_EQ((s.frames[i][2] << 8) | s.frames[i][3], int(i));
        ASSERT_LE(s.frames[i].size(), 4 + NET_MAX_PACKET_BYTES);
    }
    const auto dir = std::filesystem::temp_directory_path() / ("tessel-net-codec-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    write_ogg_opus(dir / "in.opus", s.frames);
    const std::string cmd = "ffmpeg -v error -y -c:a opus -i '" + (dir / "in.opus").string() +
                            "' -f f32le -ac 1 -ar 48000 '" + (dir / "out.raw").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream raw(dir / "out.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(raw)), {});
    std::vector<float> pcm(bytes.size() / 4);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 4);
    std::filesystem::remove_all(dir);
    ASSERT_GT(pcm.size(), n / 2);
    // Skip the encoder's start-up; the rest is a clean 1 kHz tone at the level we sent.
    const auto fit = test::fit_sine(std::span(pcm).subspan(4800, pcm.size() - 9600), 1000.0, 48000.0);
    EXPECT_NEAR(fit.amplitude, 0.5, 0.05);
    EXPECT_LT(fit.thd_n_db, -30.0);
}

}  // namespace
}  // namespace tessel::net
