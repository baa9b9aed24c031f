// The R128 meter against libebur128 fed the same blocks: momentary, short-term, true peak after every
// block, integrated loudness and range every second, on EBU test-style tones, pink noise and speech, at
// several rates, block sizes and channel counts; and the true-peak oversampler's AVX2 and portable variants.
#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "core/cpu_features.h"
#include "effects/r128_meter.h"
#include "effects/true_peak.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

// Feeds the same signal in the same blocks to R128Meter and to libebur128 and fails when their
// readings drift apart. A test makes tones, pink noise or speech, run_both plays them through both
// meters and folds the largest differences into a Worst, and expect_agreement holds that against
// fixed tolerances. Two further tests do without libebur128: one checks known readings of a 1 kHz
// sine and refused arguments, the other that the two oversampler variants give equal peaks.
struct Ebur128Free {
    // ebur128_destroy wants the address of the state pointer and nulls it. Here that is the
    // by-value parameter, so the unique_ptr's own pointer is not touched.
    void operator()(ebur128_state* s) const { ebur128_destroy(&s); }
};
using Reference = std::unique_ptr<ebur128_state, Ebur128Free>;

// Each reading queried later needs its mode bit set here. Histogram mode makes libebur128 gate
// integrated loudness and range on binned block energies instead of a growing list of blocks. A
// failed init gives an empty pointer, which run_both checks.
Reference reference_meter(unsigned channels, std::uint32_t rate) {
    const int mode = EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK |
                     EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM;
    return Reference(ebur128_init(channels, rate, mode));
}

// Interleaved signal built from segments of a sine per channel.
struct Segment {
    // Levels are sine peaks, not RMS: -20 dBFS is an amplitude of 0.1. With one channel dbfs_r is
    // ignored.
    double seconds, hz, dbfs_l, dbfs_r;
    // The phase sets where samples fall on the wave. 12 kHz at a 48 kHz rate has four samples per
    // cycle; a phase of pi/4 puts them at 45, 135, 225 and 315 degrees, so they reach only 0.707
    // of the crest and the sample peak lies 3 dB below the true peak.
    double phase = 0;  // radians, added to both channels
};

std::vector<float> tone_segments(const std::vector<Segment>& segments, std::uint32_t rate, unsigned channels) {
    std::vector<float> out;
    for (const Segment& s : segments) {
        // Adding 0.5 rounds to the nearest frame, so 1.34 s at 48 kHz gives 64320 frames even if
        // the product lands just below. The sine restarts at its own phase in each segment, so the
        // wave may jump at a join.
        const auto frames = static_cast<std::size_t>(s.seconds * rate + 0.5);
        const double al = std::pow(10.0, s.dbfs_l / 20.0), ar = std::pow(10.0, s.dbfs_r / 20.0);
        for (std::size_t i = 0; i < frames; ++i) {
            const double x = std::sin(2 * std::numbers::pi * s.hz * double(i) / rate + s.phase);
            out.push_back(float(al * x));
            if (channels == 2) out.push_back(float(ar * x));
        }
    }
    return out;
}

// Pink noise by Paul Kellet's filter on a fixed-seed white source, both channels independent.
std::vector<float> pink_noise(double seconds, std::uint32_t rate, unsigned channels, double gain) {
    std::vector<float> out(static_cast<std::size_t>(seconds * rate) * channels);
    std::uint32_t seed = 12345;
    // One filter state per channel, and room for two channels at most. The channels take turns
    // drawing from the one generator, so their white inputs differ.
    std::array<std::array<double, 7>, 2> b{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto& s = b[i % channels];
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits of the seed run from 0 to 16777215; dividing by 2^23 and subtracting 1
        // maps them to -1 up to just under 1.
        const double white = double(seed >> 8) / 8388608.0 - 1.0;
        s[0] = 0.99886 * s[0] + white * 0.0555179;
        s[1] = 0.99332 * s[1] + white * 0.0750759;
        s[2] = 0.96900 * s[2] + white * 0.1538520;
        s[3] = 0.86650 * s[3] + white * 0.3104856;
        s[4] = 0.55000 * s[4] + white * 0.5329522;
        s[5] = -0.7616 * s[5] - white * 0.0168980;
        const double pink = s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + white * 0.5362;
        // Stored after the sum, so this term reaches the output one sample later.
        s[6] = white * 0.115926;
        out[i] = float(pink * gain);
    }
    return out;
}

// Speech from espeak-ng at `rate`, empty when the tools are missing.
std::vector<float> speech(std::uint32_t rate, unsigned channels) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // files.
    const fs::path dir = fs::temp_directory_path() / ("tessel_r128_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string wav = (dir / "voice.wav").string(), raw = (dir / "voice.f32").string();
    const std::string command = "espeak-ng -w '" + wav +
                                "' 'A meter hears speech as a listener does: loud syllables, short pauses, and "
                                "quiet breaths between the sentences.' && sox '" + wav + "' -r " +
                                std::to_string(rate) + " -c " + std::to_string(channels) + " -t f32 '" + raw +
                                "' gain -3 > /dev/null 2>&1";
    std::vector<float> out;
    // The && in the command means zero comes back only if both tools succeeded, so a half-written
    // file is not read and the result stays empty.
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(raw, std::ios::binary);
        float x;
        while (in.read(reinterpret_cast<char*>(&x), sizeof x)) out.push_back(x);
    }
    fs::remove_all(dir);
    return out;
}

// Largest absolute differences, in LU for loudness and range and in dB for true peak. The read
// counts show that comparisons took place, since a run that compared nothing would also leave the
// differences at zero.
struct Worst {
    double momentary = 0, shortterm = 0, integrated = 0, range = 0, true_peak = 0;
    int integrated_reads = 0, range_reads = 0;
};

// Loudness readings compare above -70 LUFS (below, both meters show a floor); -inf must match -inf.
void compare_loudness(double ours, double theirs, double& worst, const char* what, std::size_t at) {
    if (std::isinf(theirs) || theirs < -70) {
        if (std::isinf(theirs)) {
            // A reading below -120 also passes for silence, so a tiny filter residue does not fail
            // the test.
            EXPECT_TRUE(std::isinf(ours) || ours < -120) << what << " at frame " << at;
        }
        return;
    }
    // If only our meter reads -inf the difference is infinite, which later fails the tolerance.
    worst = std::max(worst, std::fabs(ours - theirs));
}

// Feeds `signal` to both meters in blocks of the given sizes (cycled) and keeps the largest differences.
Worst run_both(const std::vector<float>& signal, std::uint32_t rate, unsigned channels,
               const std::vector<std::size_t>& block_sizes) {
    auto ours = R128Meter::create(channels, rate);
    auto theirs = reference_meter(channels, rate);
    EXPECT_TRUE(ours && theirs);
    Worst worst;
    // Returning early leaves integrated_reads at zero, so expect_agreement fails as well.
    if (!ours || !theirs) return worst;
    const std::size_t frames = signal.size() / channels;
    std::size_t at = 0, next_second = rate;
    for (std::size_t b = 0; at < frames; ++b) {
        // The last block is cut to the frames that are left.
        const std::size_t n = std::min(block_sizes[b % block_sizes.size()], frames - at);
        ours->add_frames(signal.data() + at * channels, n);
        ebur128_add_frames_float(theirs.get(), signal.data() + at * channels, n);
        at += n;
        double m = 0, s = 0;
        ebur128_loudness_momentary(theirs.get(), &m);
        ebur128_loudness_shortterm(theirs.get(), &s);
        compare_loudness(ours->momentary(), m, worst.momentary, "momentary", at);
        compare_loudness(ours->shortterm(), s, worst.shortterm, "short-term", at);
        for (unsigned c = 0; c < channels; ++c) {
            double tp = 0;
            ebur128_true_peak(theirs.get(), c, &tp);
            // The ratio in dB needs a nonzero reference, so channels that have been silent so far
            // are passed over. Both peaks are running maxima since the start.
            if (tp > 1e-6) worst.true_peak = std::max(worst.true_peak, std::fabs(20 * std::log10(ours->true_peak(c) / tp)));
        }
        // One step of next_second per read is enough because the blocks used are shorter than a
        // second. The second condition gives a short signal at least one read.
        if (at >= next_second || at == frames) {
            next_second += rate;
            double i = 0, lra = 0;
            ebur128_loudness_global(theirs.get(), &i);
            ebur128_loudness_range(theirs.get(), &lra);
            compare_loudness(ours->integrated(), i, worst.integrated, "integrated", at);
            worst.range = std::max(worst.range, std::fabs(ours->loudness_range() - lra));
            ++worst.integrated_reads;
            // Counts only nonzero reference ranges; two meters that both report 0 would agree
            // without proving anything.
            if (lra > 0) ++worst.range_reads;
        }
    }
    return worst;
}

void expect_agreement(const Worst& w) {
    EXPECT_LE(w.momentary, 0.05);
    EXPECT_LE(w.shortterm, 0.05);
    EXPECT_LE(w.integrated, 0.05);
    EXPECT_LE(w.range, 0.05);
    EXPECT_LE(w.true_peak, 0.1);
    EXPECT_GT(w.integrated_reads, 0);
}

const std::vector<std::size_t> BLOCK_1024 = {1024};
// Sizes that put block ends at every offset inside the 100 ms sub-blocks, and calls longer than one.
const std::vector<std::size_t> ODD_BLOCKS = {1, 479, 1024, 4799, 4801, 7, 10000, 333};

TEST(R128MeterTest, AgreesWithLibebur128OnEbuTestTonesAndRanges) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        // When true, the test also demands a nonzero range reading; false demands nothing about
        // the range.
        bool has_range;  // the signal spans a loudness range above the gates
    };
    const std::vector<Case> cases = {
        {"1 kHz at -23 dBFS", {{20, 1000, -23, -23}}, false},
        {"1 kHz at -33 dBFS", {{20, 1000, -33, -33}}, false},
        {"-36, -23, -36 dBFS", {{10, 1000, -36, -36}, {60, 1000, -23, -23}, {10, 1000, -36, -36}}, false},
        {"-72 to -23 and back",
         {{10, 1000, -72, -72}, {10, 1000, -36, -36}, {60, 1000, -23, -23}, {10, 1000, -36, -36}, {10, 1000, -72, -72}},
         false},
        {"-26, -20, -26 dBFS", {{20, 1000, -26, -26}, {20.1, 1000, -20, -20}, {20, 1000, -26, -26}}, false},
        {"short-term steps 1.66 s / 1.34 s",
         {{1.66, 1000, -20, -20}, {1.34, 1000, -30, -30}, {1.66, 1000, -20, -20}, {1.34, 1000, -30, -30},
          {1.66, 1000, -20, -20}, {1.34, 1000, -30, -30}, {1.66, 1000, -20, -20}, {1.34, 1000, -30, -30}},
         false},
        {"momentary bursts 0.18 s / 2.2 s",
         {{0.18, 1000, -20, -20}, {2.2, 1000, -30, -30}, {0.18, 1000, -20, -20}, {2.2, 1000, -30, -30},
          {0.18, 1000, -20, -20}, {2.2, 1000, -30, -30}},
         false},
        {"range -20 / -30 (10 LU)", {{20, 1000, -20, -20}, {20, 1000, -30, -30}}, true},
        {"range -20 / -15 (5 LU)", {{20, 1000, -20, -20}, {20, 1000, -15, -15}}, true},
        {"range -40 / -20 (20 LU)", {{20, 1000, -40, -40}, {20, 1000, -20, -20}}, true},
        {"range -50 .. -20 .. -50 (15 LU)",
         {{20, 1000, -50, -50}, {20, 1000, -35, -35}, {20, 1000, -20, -20}, {20, 1000, -35, -35}, {20, 1000, -50, -50}},
         true},
        {"unequal channels, 100 Hz and 8 kHz", {{5, 100, -12, -30}, {5, 8000, -30, -12}}, false},
        // True-peak signals: sines whose peaks fall between the samples.
        {"12 kHz at -6 dBFS, peaks between samples", {{3, 12000, -6, -6, std::numbers::pi / 4}}, false},
        {"19 kHz at -3 dBFS", {{3, 19000, -3, -3, 0.3}}, false},
        {"997 Hz full scale", {{3, 997, 0, 0, 0.1}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto signal = tone_segments(c.segments, 48000, 2);
        const Worst w = run_both(signal, 48000, 2, BLOCK_1024);
        expect_agreement(w);
        if (c.has_range) {
            EXPECT_GT(w.range_reads, 0);
        }
    }
}

TEST(R128MeterTest, AgreesWithLibebur128OnNoiseAndSpeechAcrossRatesBlockSizesAndChannels) {
    struct Case {
        std::uint32_t rate;
        unsigned channels;
        const std::vector<std::size_t>* blocks;
    };
    const std::vector<Case> cases = {
        {48000, 2, &BLOCK_1024}, {48000, 2, &ODD_BLOCKS}, {44100, 2, &BLOCK_1024}, {44100, 1, &ODD_BLOCKS},
        {96000, 2, &ODD_BLOCKS},  // 2x oversampling
        {192000, 2, &BLOCK_1024},  // no oversampling: true peak is the sample peak
        {16000, 1, &BLOCK_1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("rate " + std::to_string(c.rate) + ", channels " + std::to_string(c.channels) + ", blocks " +
                     (c.blocks == &BLOCK_1024 ? "1024" : "mixed"));
        {
            SCOPED_TRACE("pink noise");
            expect_agreement(run_both(pink_noise(12, c.rate, c.channels, 0.05), c.rate, c.channels, *c.blocks));
        }
        {
            SCOPED_TRACE("loud pink noise, then silence (the windows empty after a loud stretch)");
            auto signal = pink_noise(5, c.rate, c.channels, 0.3);
            // Five seconds of silence outlast the 3 s short-term window as well as the 400 ms
            // momentary one.
            signal.resize(signal.size() + 5 * c.rate * c.channels, 0.0f);
            expect_agreement(run_both(signal, c.rate, c.channels, *c.blocks));
        }
        const auto voice = speech(c.rate, c.channels);
        if (voice.empty()) {
            // Missing tools fail the test rather than skip it, and the remaining cases still run.
            ADD_FAILURE() << "espeak-ng or sox did not make the speech signal";
            continue;
        }
        SCOPED_TRACE("speech");
        expect_agreement(run_both(voice, c.rate, c.channels, *c.blocks));
    }
}

// Each channel's sine has a mean square 3 dB below its peak level, the two channels add 3 dB back,
// and the standard's -0.691 offset cancels the weighting filter's gain near 1 kHz, so the LUFS
// figure equals the dBFS peak.
TEST(R128MeterTest, ReadsTheReferenceSineAndGatesAsTheStandardSays) {
    // 1 kHz at -23 dBFS reads -23 LUFS; a -36 dBFS lead-in and tail are gated out of the integrated figure.
    auto meter = R128Meter::create(2, 48000);
    ASSERT_TRUE(meter);
    EXPECT_TRUE(std::isinf(meter->momentary()));
    EXPECT_TRUE(std::isinf(meter->integrated()));
    EXPECT_EQ(meter->loudness_range(), 0.0);
    const auto signal = tone_segments({{10, 1000, -36, -36}, {60, 1000, -23, -23}, {10, 1000, -36, -36}}, 48000, 2);
    meter->add_frames(signal.data(), signal.size() / 2);
    // Ungated, 60 s at -23 and 20 s at -36 average about -24.2, which puts the relative gate 10 LU
    // lower at -34.2. The -36 parts fall below it and drop out.
    EXPECT_NEAR(meter->integrated(), -23.0, 0.1);
    // Both sliding windows fit inside the 10 s tail, so they read -36, while the true peak below
    // keeps the maximum of the whole signal.
    EXPECT_NEAR(meter->momentary(), -36.0, 0.1);
    EXPECT_NEAR(meter->shortterm(), -36.0, 0.1);
    EXPECT_NEAR(20 * std::log10(meter->true_peak(0)), -23.0, 0.1);
    EXPECT_FALSE(R128Meter::create(3, 48000));
    EXPECT_FALSE(R128Meter::create(2, 8));
}

TEST(TruePeakOversamplerTest, Avx2AndPortableVariantsGiveTheSamePeaks) {
    // Without AVX2 there is no second variant to compare against.
    if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    for (std::uint32_t rate : {48000u, 96000u}) {
        SCOPED_TRACE(rate);
        const auto signal = pink_noise(2, rate, 2, 0.4);
        auto run = [&](bool avx2) {
            // Set before the oversampler is built, so the choice holds for both its construction
            // and its processing.
            allow_avx2(avx2);
            TruePeakOversampler oversampler(2, rate);
            std::vector<float> peaks;
            std::size_t at = 0;
            for (std::size_t b = 0; at < signal.size() / 2; ++b) {
                const std::size_t n = std::min(ODD_BLOCKS[b % ODD_BLOCKS.size()], signal.size() / 2 - at);
                // Cleared for each block, so the vector holds one peak pair per block and a
                // difference in a quiet block is not hidden by an earlier maximum.
                float block_peaks[2] = {0, 0};
                oversampler.process(signal.data() + 2 * at, n, block_peaks);
                peaks.insert(peaks.end(), block_peaks, block_peaks + 2);
                at += n;
            }
            return peaks;
        };
        const auto portable = run(false);
        const auto wide = run(true);
        // Exact float equality: the variants must match to the bit, not within a tolerance.
        EXPECT_EQ(portable, wide);
        // Two variants that both returned zeros would pass the comparison above.
        EXPECT_GT(*std::max_element(wide.begin(), wide.end()), 0.4f);
    }
    // The switch outlives the lambda, so it is put back for later tests.
    allow_avx2(true);
}

}  // namespace
}  // namespace tessel
