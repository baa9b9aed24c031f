// The FFmpeg front-end on bytes in memory and on a descriptor: the same bytes decode to the same samples either way,
// seeks land on the exact sample in memory too, and bytes in memory can no more name other files than a file can.
#include "io/ffmpeg/ffmpeg_decoder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace tessel {
namespace {

// A 16-bit stereo WAV of `frames` frames at 48 kHz whose left sample n is n and right sample is -n.
std::vector<std::uint8_t> ramp_wav(std::uint32_t frames) {
    const std::uint32_t data_bytes = frames * 4;
    std::vector<std::uint8_t> out;
    const auto put = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    const auto tag = [&](const char* text) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(text[i]));
    };
    tag("RIFF"), put(36 + data_bytes, 4), tag("WAVE");
    tag("fmt "), put(16, 4), put(1, 2), put(2, 2), put(48000, 4), put(48000 * 4, 4), put(4, 2), put(16, 2);
    tag("data"), put(data_bytes, 4);
    for (std::uint32_t n = 0; n < frames; ++n) {
        put(static_cast<std::uint16_t>(n), 2);
        put(static_cast<std::uint16_t>(-static_cast<std::int32_t>(n)), 2);
    }
    return out;
}

// Every sample the decoder gives from where it stands to the end.
std::vector<float> decode_all(FfmpegDecoder& decoder) {
    std::vector<float> samples;
    for (;;) {
        auto step = decoder.next();
        EXPECT_TRUE(step);
        if (!step || *step == FfmpegDecoder::Step::EndOfStream) return samples;
        samples.insert(samples.end(), decoder.samples().begin(), decoder.samples().end());
    }
}

TEST(FfmpegDecoder, MemoryAndDescriptorGiveTheSameSamplesAndSeeksLandExactly) {
    const auto bytes = ramp_wav(20000);
    test::TempDir dir;
    const std::string path = dir.file("ramp.wav");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    FfmpegDecoder::Options options;
    options.name_hint = "input.wav";
    std::vector<float> file_samples;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        auto from_file = FfmpegDecoder::open_descriptor(fd, options);
        EXPECT_TRUE(from_file);
        if (from_file) file_samples = decode_all(**from_file);
    }  // the decoder goes before its descriptor
    ::close(fd);
    ASSERT_EQ(file_samples.size(), 40000u);
    EXPECT_EQ(file_samples[2 * 777], 777.0f / 32768.0f);

    auto from_memory = FfmpegDecoder::open_memory(bytes, options);
    ASSERT_TRUE(from_memory);
    EXPECT_EQ((*from_memory)->track().total_frames, 20000u);
    EXPECT_EQ((*from_memory)->track().channels, 2u);
    EXPECT_EQ(decode_all(**from_memory), file_samples);

    ASSERT_TRUE((*from_memory)->seek_to_frame(12345));
    const auto rest = decode_all(**from_memory);
    ASSERT_EQ(rest.size(), 2u * (20000 - 12345));
    EXPECT_EQ(rest[0], 12345.0f / 32768.0f);
    EXPECT_EQ(rest[1], -12345.0f / 32768.0f);
}

TEST(FfmpegDecoder, BytesInMemoryCannotMakeItReadAnythingElse) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* hint;
    };
    const std::vector<Case> cases = {
        {"a concat list naming another file", "ffconcat version 1.0\nfile '/etc/hostname'\n", "list.ffconcat"},
        {"an HLS playlist", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n/etc/hostname\n#EXT-X-ENDLIST\n", "list.m3u8"},
        {"text", "nothing audible here", "input.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
        FfmpegDecoder::Options options;
        options.name_hint = c.hint;
        auto opened = FfmpegDecoder::open_memory(bytes, options);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, FfmpegError::Kind::Unsupported);
        EXPECT_FALSE(opened.error().text.empty());
    }
}

// The process's peak resident memory so far, in bytes.
std::size_t peak_memory() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

TEST(FfmpegDecoder, AChunkThatClaimsGigabytesDoesNotCostThem) {
    // 119 bytes a fuzzer found: an extensible WAV whose LIST chunk claims 3.3 GB. FFmpeg took 1.6 GB of memory for it
    // and seconds of page zeroing before refusing the file.
    const std::vector<std::uint8_t> bytes = {
        0x52, 0x49, 0x46, 0x46, 0x52, 0x45, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6d, 0x74, 0x20, 0x28, 0x00, 0x00,
        0x00, 0xfe, 0xff, 0x02, 0x00, 0x44, 0xac, 0x00, 0x00, 0x20, 0x62, 0x05, 0x00, 0x08, 0x00, 0x20, 0x00, 0x16, 0x2f,
        0x20, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x08, 0x80, 0x00, 0x00, 0xaa, 0x04,
        0x38, 0x9b, 0x71, 0x66, 0x61, 0x63, 0x74, 0x04, 0x00, 0x00, 0x00, 0x9d, 0x08, 0x00, 0x00, 0x4c, 0x49, 0x53, 0x54,
        0x1a, 0x00, 0x00, 0xc7, 0x49, 0x4e, 0x46, 0x4f, 0x49, 0x53, 0x46, 0x54, 0x0e, 0x00, 0x00, 0x00, 0x4c, 0x61, 0x76,
        0x66, 0x35, 0x64, 0x61, 0x74, 0x61, 0xe8, 0x44, 0x00, 0x00, 0xcf, 0x3c, 0xfe, 0xcf, 0x3c, 0xff, 0x84, 0x5f, 0xd8,
        0x41, 0xff, 0x84, 0x41, 0x3c};
    ASSERT_EQ(bytes.size(), 119u);
    const std::size_t before = peak_memory();
    FfmpegDecoder::Options options;
    options.name_hint = "input.wav";
    auto opened = FfmpegDecoder::open_memory(bytes, options);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().text.empty());
    EXPECT_LT(peak_memory(), before + (std::size_t{512} << 20)) << "the peak grew by "
                                                                 << (peak_memory() - before) / (1 << 20) << " MiB";
}

}  // namespace
}  // namespace tessel
