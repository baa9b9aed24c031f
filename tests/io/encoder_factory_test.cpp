// The encoder factory and the compressed formats' own rules: channel limits, the AAC refusal,
// never replacing a file without permission, Ogg Opus paging, MP3 rate and error tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "io/encoders/create_recorder_encoder.h"
#include "io/encoders/mp3_encoder.h"
#include "io/encoders/ogg_opus_encoder.h"
#include "temp_dir.h"

namespace tessel {
namespace {

// Drives the encoder factory through the error text it gives back, and the Ogg Opus and MP3
// helpers by direct calls. In the factory tests a `K` picks the format, `fmt` turns it into
// settings, and `error_of` finishes the encoder and reduces the outcome to one string, after which
// the path on disk is examined. The Opus tests write one block or none, finish, and only then look
// at the file, because the closing page is made by `finish`. Tests that touch files use their own
// temporary directory, so they share no state.
enum class K { Wav, Flac, Opus, Mp3, Aac, Aiff };

RecordingFormat fmt(K kind) {
    switch (kind) {
        case K::Wav: return {RecordingFormat::Wav{WavBitDepth::I16}};
        case K::Flac: return {RecordingFormat::Flac{}};
        case K::Opus: return {RecordingFormat::Opus{64000, OpusApplication::Audio}};
        case K::Mp3: return {RecordingFormat::Mp3{128}};
        case K::Aac: return {RecordingFormat::Aac{}};
        case K::Aiff: return {RecordingFormat::Aiff{}};
    }
    // Every enumerator returns above, so only a value outside the enum gets here.
    return {};
}

// An empty string means that opening and finishing both succeeded; a failure of either comes back
// as its text. The encoder is taken over by value, so a caller cannot write to it afterwards.
std::string error_of(Expected<std::unique_ptr<RecorderEncoder>, AudioError> r) {
    if (!r) return r.error().display();
    if (auto finished = (*r)->finish(); !finished) return finished.error().display();
    return "";
}

TEST(EncoderFactory, ChannelLimitsPerFormat) {
    test::TempDir dir;
    struct Case {
        K kind;
        std::uint16_t channels;
        std::string error;
    };
    // The two AAC rows fix the order of the checks: 49 channels gets the channel message, while 48
    // passes that limit and meets the platform refusal. Those rows expect a build for a system
    // other than macOS.
    const Case cases[] = {
        {K::Wav, 0, "invalid graph: 0 channels requested; this format allows 1..512"},
        {K::Wav, 513, "invalid graph: 513 channels requested; this format allows 1..512"},
        {K::Mp3, 3, "invalid graph: 3 channels requested; this format allows 1..2"},
        {K::Opus, 3, "invalid graph: 3 channels requested; this format allows 1..2"},
        {K::Flac, 8, ""},
        {K::Flac, 9, "invalid graph: 9 channels requested; this format allows 1..8"},
        {K::Aiff, 512, ""},
        {K::Aac, 48, "audio stream error: AAC recording is macOS-only"},
        {K::Aac, 49, "invalid graph: 49 channels requested; this format allows 1..48"},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string path = dir.file("f" + std::to_string(i++));
        EXPECT_EQ(error_of(create_recorder_encoder(path, 48000, c.channels, fmt(c.kind), false)), c.error);
        // Checked both ways: a refused request must not leave a file behind, while the accepted
        // FLAC and AIFF cases leave one even though no block was written.
        EXPECT_EQ(std::filesystem::exists(path), c.error.empty()) << path;
    }
}

TEST(EncoderFactory, ExistingFileIsNeverReplacedWithoutPermission) {
    test::TempDir dir;
    for (K kind : {K::Wav, K::Aiff, K::Flac, K::Opus, K::Mp3}) {
        std::string path = dir.file("take" + std::to_string(static_cast<int>(kind)));
        { std::ofstream(path) << "earlier take"; }
        std::string err = error_of(create_recorder_encoder(path, 48000, 2, fmt(kind), false));
        const std::string prefix = kind == K::Flac ? "audio stream error: flac create " : "audio stream error: create ";
        // Finding the prefix at position 0 is a "starts with" test, so any text after the system's
        // reason is accepted.
        EXPECT_EQ(err.rfind(prefix + path + ": File exists", 0), 0u) << err;
        std::ifstream in(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier take");

        // With permission the file is replaced by the new take, FLAC included.
        auto replaced = create_recorder_encoder(path, 48000, 2, fmt(kind), true);
        ASSERT_TRUE(replaced.has_value()) << replaced.error().display();
        std::vector<float> block(2048, 0.1f);
        EXPECT_TRUE((*replaced)->write(block));
        EXPECT_EQ(error_of(std::move(replaced)), "");
        // The earlier content is 12 bytes long, so a larger file cannot be that text left in
        // place.
        EXPECT_GT(std::filesystem::file_size(path), 12u);
    }
}

TEST(EncoderFactory, SymlinkInPlaceOfTheFileIsNotFollowed) {
    test::TempDir dir;
    std::string target = dir.file("elsewhere");
    { std::ofstream(target) << "keep"; }
    std::filesystem::create_symlink(target, dir.file("rec.wav"));
    // Only some error is demanded, not its wording; the target's unchanged 4 bytes show that
    // nothing was written through the link.
    EXPECT_NE(error_of(create_recorder_encoder(dir.file("rec.wav"), 48000, 2, fmt(K::Wav), false)), "");
    EXPECT_EQ(std::filesystem::file_size(target), 4u);
}

// "Allow overwrite" replaces what stands at the path; a link planted there (to a file elsewhere, to a path not yet
// made, or a second name of another file) is replaced too and never written through.
TEST(EncoderFactory, OverwriteReplacesALinkInsteadOfWritingThroughIt) {
    test::TempDir dir;
    std::filesystem::create_directory(dir.file("elsewhere"));
    const std::string victim = dir.file("elsewhere/victim");
    const std::string unmade = dir.file("elsewhere/unmade");
    enum class Planted { SymlinkToFile, SymlinkToNothing, HardLink };
    int n = 0;
    for (K kind : {K::Wav, K::Aiff, K::Flac, K::Opus, K::Mp3}) {
        for (Planted planted : {Planted::SymlinkToFile, Planted::SymlinkToNothing, Planted::HardLink}) {
            SCOPED_TRACE("format " + std::to_string(static_cast<int>(kind)) + ", planted " +
                         std::to_string(static_cast<int>(planted)));
            { std::ofstream(victim, std::ios::trunc) << "keep"; }
            // The counter gives each of the 15 combinations a fresh path, since creating a link
            // fails where something already stands.
            const std::string path = dir.file("take" + std::to_string(n++));
            switch (planted) {
                case Planted::SymlinkToFile: std::filesystem::create_symlink(victim, path); break;
                case Planted::SymlinkToNothing: std::filesystem::create_symlink(unmade, path); break;
                case Planted::HardLink: std::filesystem::create_hard_link(victim, path); break;
            }
            auto opened = create_recorder_encoder(path, 48000, 2, fmt(kind), true);
            ASSERT_TRUE(opened.has_value()) << opened.error().display();
            std::vector<float> block(2048, 0.1f);
            ASSERT_TRUE((*opened)->write(block));
            ASSERT_TRUE((*opened)->finish());
            std::ifstream in(victim);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
            // Matters for the dangling link: creating a file through it would make this target
            // appear.
            EXPECT_FALSE(std::filesystem::exists(unmade));
            // This looks at the path itself without following it. It says nothing about the hard
            // link, which is no symlink to begin with; there the victim's unchanged text is the
            // proof.
            EXPECT_FALSE(std::filesystem::is_symlink(path));
            EXPECT_GT(std::filesystem::file_size(path), 44u) << "the take is at its path";
        }
    }
}

TEST(Mp3Tables, BitRatesAndErrorNames) {
    // A rate between two standard ones goes up, never down: 9 gives 16 and 129 gives 160. The ends
    // are clamped, so 0 gives 8 and 1000 gives 320.
    const std::pair<std::uint32_t, std::uint32_t> rates[] = {{0, 8},     {8, 8},     {9, 16},    {129, 160},
                                                             {256, 256}, {257, 320}, {1000, 320}, {100, 112}};
    for (auto [in, out] : rates) EXPECT_EQ(mp3_standard_bitrate(in), out) << in;
    EXPECT_EQ(lame_setup_error_name(-11), "BadBRate");
    EXPECT_EQ(lame_setup_error_name(-5), "Other(-5)");
    EXPECT_EQ(lame_encode_error_name(-4), "PsychoAcoustic");
    EXPECT_EQ(lame_encode_error_name(-9), "Other(-9)");
}

// The page fields the tests compare; `body` joins the page's segments without their boundaries.
struct OggPage {
    std::uint8_t flags;
    std::int64_t granule;
    std::uint32_t serial;
    std::uint32_t sequence;
    std::vector<std::uint8_t> body;
};

// Splits a finished file into its pages in file order. A missing or empty file gives an empty
// list, so callers assert the page count before indexing.
std::vector<OggPage> read_pages(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), {}};
    std::vector<OggPage> pages;
    std::size_t at = 0;
    while (at + 27 <= b.size()) {
        EXPECT_EQ(std::string(b.begin() + at, b.begin() + at + 4), "OggS");
        OggPage p;
        p.flags = b[at + 5];
        p.granule = 0;
        // Little-endian, so the loop goes from the highest byte down: low bytes C0 03 give 3, then
        // 3 * 256 + 192 = 960.
        for (int i = 7; i >= 0; --i) p.granule = (p.granule << 8) | b[at + 6 + i];
        p.serial = b[at + 14] | (b[at + 15] << 8) | (b[at + 16] << 16) | (std::uint32_t(b[at + 17]) << 24);
        // The top byte is widened to unsigned before the shift, because as a plain int a value of
        // 128 or more would reach the sign bit.
        p.sequence = b[at + 18] | (b[at + 19] << 8) | (b[at + 20] << 16) | (std::uint32_t(b[at + 21]) << 24);
        std::size_t segs = b[at + 26], body = 0;
        // The body length is the sum of the segment table: entries 255 and 45 make 300 bytes.
        for (std::size_t i = 0; i < segs; ++i) body += b[at + 27 + i];
        std::size_t start = at + 27 + segs;
        p.body.assign(b.begin() + start, b.begin() + start + body);
        pages.push_back(p);
        at = start + body;
    }
    return pages;
}

// The pages of a recording of one block: the head (beginning of stream) and the tags, then the audio.
TEST(OggOpus, HeadAndTagPagesStartTheStream) {
    test::TempDir dir;
    auto enc = std::move(open_ogg_opus_encoder(dir.file("e.opus"), 2, OpusEncoderApplication::Audio, 0, false)).value();
    std::vector<float> block(2048, 0.1f);
    ASSERT_TRUE(enc->write(block));
    ASSERT_TRUE(enc->finish());
    auto pages = read_pages(dir.file("e.opus"));
    // The block holds 1024 stereo frames, more than one packet of 960, so two audio pages follow
    // the two header pages.
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_EQ(pages[0].flags, 0x02);
    EXPECT_EQ(std::string(pages[0].body.begin(), pages[0].body.begin() + 8), "OpusHead");
    EXPECT_EQ(pages[0].body.size(), 19u);
    EXPECT_EQ(pages[0].body[9], 2);
    EXPECT_EQ(pages[1].body.size(), 27u);
    // The vendor text follows the 8-byte signature and its own 4-byte length, hence offset 12.
    EXPECT_EQ(std::string(pages[1].body.begin() + 12, pages[1].body.begin() + 23), "Qova Tessel");
    EXPECT_EQ(pages[3].flags, 0x04);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(pages[i].sequence, i);
        EXPECT_EQ(pages[i].serial, pages[0].serial);
    }
}

// A recording stopped before any block leaves no file: headers and an empty end packet decode nowhere.
TEST(OggOpus, EmptyRecordingLeavesNoFile) {
    test::TempDir dir;
    auto enc = std::move(open_ogg_opus_encoder(dir.file("e.opus"), 2, OpusEncoderApplication::Audio, 0, false)).value();
    // Finishing without audio still counts as a success, although the file is gone afterwards.
    ASSERT_TRUE(enc->finish());
    EXPECT_FALSE(std::filesystem::exists(dir.file("e.opus")));
}

TEST(OggOpus, OnePacketPerPageAndTheEndKeepsTheLastSamples) {
    test::TempDir dir;
    auto enc = std::move(open_ogg_opus_encoder(dir.file("a.opus"), 2, OpusEncoderApplication::LowDelay, 1'000'000, false)).value();
    const std::uint16_t pre_skip = enc->pre_skip();
    std::vector<float> block(2000, 0.1f);  // 1000 stereo frames
    ASSERT_TRUE(enc->write(block));
    ASSERT_TRUE(enc->finish());
    auto pages = read_pages(dir.file("a.opus"));
    // 1000 frames fill one packet of 960 and leave 40 for a padded second one, so there are two
    // audio pages after the headers.
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_EQ(pages[0].body[10] | (pages[0].body[11] << 8), pre_skip);
    EXPECT_EQ(pages[2].granule, 960);
    EXPECT_EQ(pages[2].flags, 0);
    // The last page ends the stream at pre-skip + the 1000 frames recorded (the padding is cut).
    EXPECT_EQ(pages[3].flags, 0x04);
    // With a pre-skip of 120, for example, the stream would end at 1120, inside the second packet
    // that runs to 1920, so a player drops the last 800.
    EXPECT_EQ(pages[3].granule, 1000 + pre_skip);
}

TEST(OggOpus, SerialFromClock) {
    // A negative clock reading selects a fixed serial instead of a computed one.
    EXPECT_EQ(ogg_serial_from_clock(-1, 0), 0xDEADBEEFu);
    EXPECT_EQ(ogg_serial_from_clock(1, 5), static_cast<std::uint32_t>(1'000'000'005ull));
    // Ten seconds in nanoseconds no longer fit 32 bits; the serial keeps the low part, 10000000000
    // - 2 * 4294967296 = 1410065408.
    EXPECT_EQ(ogg_serial_from_clock(10, 0), static_cast<std::uint32_t>(10'000'000'000ull));
}

}  // namespace
}  // namespace tessel
