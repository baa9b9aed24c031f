// Loudness meter: EBU R128 figures against ffmpeg's ebur128 filter on sox and espeak-ng signals, the
// reference sine, and the sample statistics (clips, correlation, noise floor, silence).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "effects/lufs_meter.h"
#include "signals.h"
#include "support/tool_run.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

using test::run_tool;

// Checks the loudness meter in two ways: against the figures ffmpeg prints for generated files,
// and against readings that can be worked out for synthetic blocks. In the fixture, the test body
// writes the WAV files first; compare then converts one to raw floats, parses ffmpeg's log for it
// and feeds the same samples to a fresh meter. The other tests feed whole blocks and read the
// cells that the meter publishes.
std::vector<float> read_f32(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> out;
    float x;
    while (in.read(reinterpret_cast<char*>(&x), sizeof x)) out.push_back(x);
    return out;
}

struct FfmpegLoudness {
    // Stays NaN when the summary is not found in the log, which compare checks before it uses the
    // figure.
    double integrated = NAN;
    std::vector<std::pair<double, double>> shortterm;  // (t, S)
    // Linear search for the entry nearest in time; on a tie the earlier one wins. An empty list
    // gives NaN.
    double shortterm_at(double t) const {
        double best = NAN, distance = 1e9;
        for (const auto& [at, s] : shortterm) {
            if (std::fabs(at - t) < distance) {
                distance = std::fabs(at - t);
                best = s;
            }
        }
        return best;
    }
};

FfmpegLoudness ffmpeg_ebur128(const fs::path& wav) {
    // The null output discards the audio, since only the filter's log is wanted.
    const std::string out = run_tool("ffmpeg -nostats -hide_banner -i '" + wav.string() + "' -af ebur128 -f null -").out;
    FfmpegLoudness result;
    // Group 1 is the time, group 2 the momentary and group 3 the short-term loudness; group 2 is
    // matched but not used. The character class also accepts "-inf", which std::stod can parse.
    const std::regex line(R"(t:\s*([0-9.]+)\s+TARGET:\S+ LUFS\s+M:\s*(-?[0-9.inf]+)\s+S:\s*(-?[0-9.inf]+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
        result.shortterm.emplace_back(std::stod((*it)[1]), std::stod((*it)[3]));
    }
    std::smatch m;
    // The heading ties the match to the closing summary, because the progress lines carry running
    // I: values too.
    if (std::regex_search(out, m, std::regex(R"(Integrated loudness:\s+I:\s+(-?[0-9.]+) LUFS)"))) {
        result.integrated = std::stod(m[1]);
    }
    return result;
}

class LoudnessAgainstFfmpeg : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's files.
        dir = fs::temp_directory_path() / ("tessel_loudness_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Feeds the float stereo file through the meter in whole blocks; checks short-term every 76,800 frames
    // (where 1024-frame blocks meet ffmpeg's 100 ms steps) and the integrated loudness at the end.
    void compare(const std::string& name) {
        const fs::path wav = dir / (name + ".wav");
        const fs::path raw = dir / (name + ".f32");
        // Both meters must see the same samples, so the raw file comes from the WAV that ffmpeg
        // reads. A failed ASSERT in this helper returns from compare only; the test body goes on
        // to its next signal.
        ASSERT_EQ(std::system(("sox '" + wav.string() + "' -t f32 '" + raw.string() + "'").c_str()), 0);
        const auto samples = read_f32(raw);
        const FfmpegLoudness reference = ffmpeg_ebur128(wav);
        ASSERT_FALSE(std::isnan(reference.integrated)) << name;
        ASSERT_FALSE(reference.shortterm.empty()) << name;

        auto fx = make_lufs_meter(new_loudness_cells("lufs"), 48000);
        const auto& cells = fx.cells->cells;
        // The division drops a last partial block, so the meter may miss up to 1023 frames that
        // ffmpeg counts, about 21 ms.
        std::size_t blocks = samples.size() / STEREO_BLOCK_SAMPLES;
        int compared = 0;
        for (std::size_t b = 0; b < blocks; ++b) {
            lufs_meter_process(fx, samples.data() + b * STEREO_BLOCK_SAMPLES, STEREO_BLOCK_SAMPLES, BLOCK_FRAMES);
            const std::size_t frames = (b + 1) * BLOCK_FRAMES;
            // 76,800 is the least common multiple of 1024 and 4800: 75 blocks, or 16 steps of 100
            // ms. At other block ends the two short-term windows would cover different audio.
            if (frames % 76800 == 0) {
                const double s = reference.shortterm_at(double(frames) / 48000.0);
                // Skips near-silent points, and also -inf and NaN, for which a difference in dB
                // means nothing.
                if (s > -70) {
                    EXPECT_NEAR(cells[LoudnessCells::ShortTerm]->load(), s, 0.2) << name << " at " << frames;
                    ++compared;
                }
            }
        }
        // Without this count, a signal whose points were all skipped would pass unnoticed. The 8 s
        // pink noise, for example, offers five points.
        EXPECT_GT(compared, 0) << name;
        // The integrated cell refreshes once per second of audio; read the meter itself at the very end.
        double integrated = 0;
        ASSERT_TRUE(fx.stereo_meter);
        integrated = fx.stereo_meter->integrated();
        EXPECT_NEAR(integrated, reference.integrated, 0.2) << name;
    }

    fs::path dir;
};

TEST_F(LoudnessAgainstFfmpeg, PinkNoiseTonesAndSpeechAgreeWithinTwoTenthsOfALoudnessUnit) {
    const std::string sox = "sox -n -r 48000 -c 2 -b 32 -e float ";
    ASSERT_EQ(std::system((sox + "'" + (dir / "pink.wav").string() + "' synth 8 pinknoise gain -18").c_str()), 0);
    // Loud and quiet stretches: gating leaves the quiet tone out of the integrated figure.
    ASSERT_EQ(std::system((sox + "'" + (dir / "tones.wav").string() +
                           "' synth 4 sine 440 gain -12 : synth 3 sine 3000 gain -40 : synth 4 sine 100 gain -20")
                              .c_str()),
              0);
    const std::string speech = (dir / "speech.wav").string();
    // espeak-ng writes mono at its own rate, so sox converts the voice to the 48 kHz stereo float
    // format of the other signals. The && passes a failure of either program on to the checked
    // exit status.
    ASSERT_EQ(std::system(("espeak-ng -w '" + (dir / "voice.wav").string() +
                           "' 'Loudness is measured over speech with pauses, the way a broadcast meter hears it. "
                           "Quiet gaps between the words are gated out of the integrated figure.' && sox '" +
                           (dir / "voice.wav").string() + "' -r 48000 -c 2 -b 32 -e float '" + speech + "' gain -6")
                              .c_str()),
              0);
    compare("pink");
    compare("tones");
    compare("speech");
}

TEST(LufsMeterTest, AOneKilohertzStereoSineAtMinus23DbfsReadsMinus23Lufs) {
    auto fx = make_lufs_meter(new_loudness_cells("lufs"), 48000);
    // The length is 230,400 frames, exactly 225 blocks. It exceeds the 3 s short-term window and
    // lets the integrated cell, renewed once per second, fill in.
    auto signal = test::stereo_sine(1000, std::pow(10.0, -23.0 / 20.0), 48 * 48000 / 10);  // 4.8 s
    test::run_blocks(signal, [&](float* b) { lufs_meter_process(fx, b, STEREO_BLOCK_SAMPLES, BLOCK_FRAMES); });
    const auto& cells = fx.cells->cells;
    // A sine's mean square lies 3.01 dB below its peak, and summing two equal channels adds 3.01
    // dB back, so the loudness equals the peak level. Rms averages the channels instead and stays
    // at -23 - 3.01 = -26.01.
    EXPECT_NEAR(cells[LoudnessCells::Integrated]->load(), -23.0, 0.05);
    EXPECT_NEAR(cells[LoudnessCells::ShortTerm]->load(), -23.0, 0.05);
    EXPECT_NEAR(cells[LoudnessCells::Momentary]->load(), -23.0, 0.05);
    EXPECT_NEAR(cells[LoudnessCells::SamplePeak]->load(), -23.0, 0.01);
    EXPECT_NEAR(cells[LoudnessCells::TpL]->load(), -23.0, 0.1);
    EXPECT_NEAR(cells[LoudnessCells::Rms]->load(), -26.01, 0.02);
    EXPECT_NEAR(cells[LoudnessCells::Correlation]->load(), 1.0, 1e-6);
    EXPECT_NEAR(cells[LoudnessCells::Lra]->load(), 0.0, 0.1);
}

TEST(LufsMeterTest, SilenceKeepsTheFloorsAndAnInvertedChannelReadsMinusOneCorrelation) {
    auto fx = make_lufs_meter(new_loudness_cells("lufs"), 48000);
    std::vector<float> silence(20 * STEREO_BLOCK_SAMPLES, 0.0f);
    test::run_blocks(silence, [&](float* b) { lufs_meter_process(fx, b, STEREO_BLOCK_SAMPLES, BLOCK_FRAMES); });
    const auto& cells = fx.cells->cells;
    for (auto i : {LoudnessCells::Momentary, LoudnessCells::ShortTerm, LoudnessCells::Integrated, LoudnessCells::TpL,
                   LoudnessCells::TpR, LoudnessCells::SamplePeak, LoudnessCells::Rms, LoudnessCells::NoiseFloor}) {
        EXPECT_EQ(cells[i]->load(), -120.0f) << i;
    }
    // Zero energy would make the correlation 0/0; silence reads as 1 instead.
    EXPECT_EQ(cells[LoudnessCells::Correlation]->load(), 1.0f);

    auto inverted = make_lufs_meter(new_loudness_cells("lufs"), 48000);
    auto signal = test::stereo_sine(300, 0.3, 15 * BLOCK_FRAMES);
    // Starting at 1 in steps of 2 flips the right channel only.
    for (std::size_t i = 1; i < signal.size(); i += 2) signal[i] = -signal[i];
    test::run_blocks(signal, [&](float* b) { lufs_meter_process(inverted, b, STEREO_BLOCK_SAMPLES, BLOCK_FRAMES); });
    EXPECT_NEAR(inverted.cells->cells[LoudnessCells::Correlation]->load(), -1.0f, 1e-6f);  // 15 blocks = one window
    // With a single window measured, the noise floor is that window's RMS, here about -13.47 dB.
    EXPECT_NEAR(inverted.cells->cells[LoudnessCells::NoiseFloor]->load(), 20 * std::log10(0.3 / std::sqrt(2.0)), 0.05);
}

TEST(LufsMeterTest, ClipsCountSamplesFromPointNineNineNineAndDcIsTheMeanOfEverySample) {
    auto fx = make_lufs_meter(new_loudness_cells("lufs"), 48000);
    std::vector<float> block(STEREO_BLOCK_SAMPLES, 0.25f);
    // The limit is inclusive and applies to the magnitude: 0.999 and -1.5 count as clips and 0.998
    // does not, which gives 2.
    block[0] = 0.999f;
    block[1] = 0.998f;
    block[2] = -1.5f;
    lufs_meter_process(fx, block.data(), block.size(), BLOCK_FRAMES);
    EXPECT_EQ(fx.cells->cells[LoudnessCells::Clips]->load_count(), 2u);
    const double mean = (0.25 * 2045 + 0.999 + 0.998 - 1.5) / 2048.0;
    EXPECT_NEAR(fx.cells->cells[LoudnessCells::DcOffset]->load(), mean, 1e-6);
    // A peak above full scale is reported as it is, about +3.52 dB, not held at 0.
    EXPECT_NEAR(fx.cells->cells[LoudnessCells::SamplePeak]->load(), 20 * std::log10(1.5), 1e-4);
}

TEST(LufsMeterTest, MonoAndWideBlocksFeedTheMatchingMeter) {
    auto mono = make_lufs_meter(new_loudness_cells("m"), 48000);
    std::vector<float> block(BLOCK_FRAMES);
    for (std::size_t b = 0; b < 100; ++b) {
        for (std::size_t i = 0; i < BLOCK_FRAMES; ++i) block[i] = 0.1f * std::sin(0.05f * float(b * BLOCK_FRAMES + i));
        // The channel count follows from samples per frame: 1024 / 1024 is one channel here, 6144
        // / 1024 is six below.
        lufs_meter_process(mono, block.data(), block.size(), BLOCK_FRAMES);
    }
    EXPECT_GT(mono.cells->cells[LoudnessCells::ShortTerm]->load(), -40.0f);
    // A mono block has one true peak, and both the left and right cells show it.
    EXPECT_EQ(mono.cells->cells[LoudnessCells::TpL]->load(), mono.cells->cells[LoudnessCells::TpR]->load());

    auto wide = make_lufs_meter(new_loudness_cells("w"), 48000);
    std::vector<float> six(6 * BLOCK_FRAMES, 0.0f);
    for (std::size_t b = 0; b < 100; ++b) {
        // Only the first two of six channels carry the tone. Its phase restarts with each block,
        // which is harmless for a mere lower bound on loudness.
        for (std::size_t i = 0; i < BLOCK_FRAMES; ++i) six[6 * i] = six[6 * i + 1] = 0.1f * std::sin(0.05f * float(i));
        lufs_meter_process(wide, six.data(), six.size(), BLOCK_FRAMES);
    }
    EXPECT_GT(wide.cells->cells[LoudnessCells::ShortTerm]->load(), -40.0f);
}

}  // namespace
}  // namespace tessel
