// Every recording format, written through the encoder factory and judged by independent tools:
// ffprobe, sox, opusinfo/ogginfo, flac -t, mp3val; decoded audio must follow what went in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "audio_compare.h"
#include "io/encoders/create_recorder_encoder.h"
#include "temp_dir.h"
#include "support/tool_run.h"

namespace tessel {
namespace {

using test::run_tool;
using test::shell_quote;

struct FormatCase {
    const char* name;
    const char* file;
    RecordingFormat format;
    const char* codec;  // as ffprobe names it
    double frame_seconds;
    bool lossy;
};

std::vector<FormatCase> format_cases() {
    RecordingFormat wav16{RecordingFormat::Wav{WavBitDepth::I16}};
    RecordingFormat wavf{RecordingFormat::Wav{WavBitDepth::F32}};
    RecordingFormat aiff{RecordingFormat::Aiff{PcmBitDepth::I24}};
    RecordingFormat flac{RecordingFormat::Flac{PcmBitDepth::I16, FlacCompression::Best}};
    RecordingFormat opus{RecordingFormat::Opus{128000, OpusApplication::Audio}};
    RecordingFormat mp3{RecordingFormat::Mp3{129}};
    return {
        {"wav_i16", "rec.wav", wav16, "pcm_s16le", 1.0 / 48000, false},
        {"wav_f32", "rec_f.wav", wavf, "pcm_f32le", 1.0 / 48000, false},
        {"aiff_i24", "rec.aiff", aiff, "pcm_s24be", 1.0 / 48000, false},
        {"flac", "rec.flac", flac, "flac", 1.0 / 48000, false},
        {"opus", "rec.opus", opus, "opus", 0.020, true},
        {"mp3", "rec.mp3", mp3, "mp3", 1152.0 / 48000, true},
    };
}

std::string probe(const std::string& path, const char* entry) {
    auto r = run_tool("ffprobe -v error -select_streams a:0 -show_entries stream=" + std::string(entry) +
                      " -of default=nw=1:nk=1 " + shell_quote(path));
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    return r.out;
}

std::string record(const test::TempDir& dir, const FormatCase& c, const std::vector<float>& signal, unsigned channels) {
    std::string path = dir.file(c.file);
    auto opened = create_recorder_encoder(path, 48000, static_cast<std::uint16_t>(channels), c.format, false);
    if (!opened) {
        ADD_FAILURE() << opened.error().display();
        return path;
    }
    auto& enc = *opened;
    const std::size_t block = 1024 * channels;
    for (std::size_t at = 0; at < signal.size(); at += block) {
        std::size_t n = std::min(block, signal.size() - at);
        EXPECT_TRUE(enc->write(std::span<const float>(signal.data() + at, n)));
        if ((at / block) % 94 == 93) {
            EXPECT_TRUE(enc->flush());
        }
    }
    EXPECT_TRUE(enc->finish());
    return path;
}

TEST(EncodedFiles, IndependentToolsReadEveryFormat) {
    test::TempDir dir;
    const unsigned channels = 2;
    const std::size_t frames = 3 * 48000 + 500;  // not a whole number of codec frames
    auto signal = test::test_signal(frames, channels);
    for (const auto& c : format_cases()) {
        SCOPED_TRACE(c.name);
        std::string path = record(dir, c, signal, channels);
        EXPECT_EQ(probe(path, "codec_name"), c.codec);
        EXPECT_EQ(probe(path, "sample_rate"), "48000");
        EXPECT_EQ(probe(path, "channels"), "2");
        auto dur = run_tool("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 " + shell_quote(path));
        // ffprobe's MP3 duration counts whole frames, encoder delay and padding included; a
        // decoder that reads the tag frame gives back exactly what went in.
        const double slack = std::string(c.codec) == "mp3" ? 2 * c.frame_seconds : c.frame_seconds;
        EXPECT_NEAR(std::stod(dur.out), frames / 48000.0, slack + 1e-6);
        auto decoded = test::decode_with_ffmpeg(path, channels, 48000);
        EXPECT_NEAR(static_cast<double>(decoded.size() / channels), static_cast<double>(frames), c.frame_seconds * 48000);
        for (unsigned ch = 0; ch < channels; ++ch) {
            EXPECT_GT(test::best_correlation(signal, decoded, channels, ch, 0), 0.99) << "channel " << ch;
        }
        if (std::string(c.codec) != "opus") {
            auto sox = run_tool("sox --i " + shell_quote(path));
            EXPECT_EQ(sox.status, 0) << sox.out;
            EXPECT_NE(sox.out.find("Channels       : 2"), std::string::npos) << sox.out;
        }
    }
    auto flac = run_tool("flac -t -s " + shell_quote(dir.file("rec.flac")));
    EXPECT_EQ(flac.status, 0) << flac.out;
    auto mp3 = run_tool("mp3val " + shell_quote(dir.file("rec.mp3")));
    EXPECT_EQ(mp3.status, 0);
    // mp3val notes that the file carries no ID3 tag (none is written); anything else is a fault.
    EXPECT_EQ(mp3.out.find("WARNING", mp3.out.find("No supported tags") + 1), std::string::npos) << mp3.out;
    EXPECT_NE(mp3.out.find("CBR"), std::string::npos) << mp3.out;
    EXPECT_EQ(probe(dir.file("rec.mp3"), "bit_rate"), "160000");
    auto opusinfo = run_tool("opusinfo " + shell_quote(dir.file("rec.opus")));
    EXPECT_EQ(opusinfo.status, 0) << opusinfo.out;
    EXPECT_EQ(opusinfo.out.find("WARNING"), std::string::npos) << opusinfo.out;
    EXPECT_NE(opusinfo.out.find("Encoded with Qova Tessel"), std::string::npos) << opusinfo.out;
    auto ogginfo = run_tool("ogginfo " + shell_quote(dir.file("rec.opus")));
    EXPECT_EQ(ogginfo.status, 0) << ogginfo.out;
    EXPECT_EQ(ogginfo.out.find("WARNING"), std::string::npos) << ogginfo.out;
}

TEST(EncodedFiles, MonoFormatsDecodeToTheInput) {
    test::TempDir dir;
    auto signal = test::test_signal(48000, 1);
    for (const auto& c : format_cases()) {
        SCOPED_TRACE(c.name);
        std::string path = record(dir, c, signal, 1);
        EXPECT_EQ(probe(path, "channels"), "1");
        auto decoded = test::decode_with_ffmpeg(path, 1, 48000);
        EXPECT_GT(test::best_correlation(signal, decoded, 1, 0, 0), 0.99);
    }
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

// A recording started and stopped within milliseconds: no block at all, a part of one block (what a start and stop
// 10 ms apart hands over), or one whole block. Every take that is left must decode with the tools a user has:
// ffmpeg for every format, and opusdec or lame for their own.
TEST(EncodedFiles, TakesOfMillisecondsDecodeEverywhere) {
    test::TempDir dir;
    for (const auto& c : format_cases()) {
        for (std::size_t frames : {std::size_t{0}, std::size_t{480}, std::size_t{1024}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(frames) + " frames");
            const std::string path = dir.file(std::to_string(frames) + c.file);
            auto opened = create_recorder_encoder(path, 48000, 2, c.format, false);
            ASSERT_TRUE(opened.has_value()) << opened.error().display();
            const auto signal = test::test_signal(frames, 2);
            if (frames > 0) {
                ASSERT_TRUE((*opened)->write(signal));
            }
            ASSERT_TRUE((*opened)->finish());
            if (!std::filesystem::exists(path)) continue;  // no take is better than one nothing reads
            auto ffmpeg = run_tool("ffmpeg -v error -i " + shell_quote(path) + " -f null -");
            EXPECT_EQ(ffmpeg.status, 0) << ffmpeg.out;
            EXPECT_EQ(ffmpeg.out, "");
            if (std::string(c.codec) == "opus") {
                auto opusdec = run_tool("opusdec --quiet " + shell_quote(path) + " " + shell_quote(path + ".dec.wav"));
                EXPECT_EQ(opusdec.status, 0) << opusdec.out;
            }
            if (std::string(c.codec) == "mp3") {
                auto lame = run_tool("lame --quiet --decode " + shell_quote(path) + " " + shell_quote(path + ".dec.wav"));
                EXPECT_EQ(lame.status, 0) << lame.out;
            }
        }
    }
}

}  // namespace
}  // namespace tessel
