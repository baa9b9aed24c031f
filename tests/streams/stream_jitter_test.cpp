// Scripted jitter-buffer scenarios, one pull per simulated block: priming, fades, target growth and shrink, trims,
// the drift ratio, hold and generation, channel fan-out, a drifting producer, and no allocation on the block path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "streams/incoming_stream_registry.h"
#include "streams/stream_source.h"
#include "support/alloc_counter.h"

namespace tessel {
namespace {

// One registry, one source and one producer keyed "0"; the producer pushes, the test pulls block by block. The
// source's selection 0 reads the lane "0", selection 1 mixes every lane.
struct Harness {
    explicit Harness(StreamJitterSettings settings = LAN_STREAM_JITTER, bool adaptive = true,
                     std::uint32_t rate = 48000, StreamRegistryCells cells = {})
        : reg(settings, rate, std::move(cells)),
          source(reg.attach_stream_source(48000, adaptive, {{0, "0"}, {1, ""}})),
          producer(reg.register_stream_producer("0", 0)) {}
    void push(std::size_t n, float value = 0.5f) {
        std::vector<float> x(n, value);
        producer->push_stream_frame(seq++, 1, x);
    }
    std::vector<float>& pull(std::size_t n = 1024) {
        block.assign(n, 0.0f);
        source.pull_stream_block(block);
        return block;
    }
    std::size_t level() { return source.lane_level("0").value_or(0); }
    bool silent() const {
        return std::all_of(block.begin(), block.end(), [](float x) { return x == 0.0f; });
    }

    IncomingStreamRegistry reg;
    StreamSource source;
    std::shared_ptr<StreamProducer> producer;
    std::uint16_t seq = 0;
    std::vector<float> block;
};

TEST(StreamJitterTest, PrimesUntilTheTargetIsBuffered) {
    Harness h;
    h.push(2000);
    h.pull();
    EXPECT_TRUE(h.silent());
    h.push(879);  // 2879: one short
    h.pull();
    EXPECT_TRUE(h.silent());
    EXPECT_EQ(h.level(), 2879u);
    h.push(1);
    h.pull();
    EXPECT_FALSE(h.silent());
    EXPECT_EQ(h.level(), 2880u - 1024u);
}

TEST(StreamJitterTest, UnderrunFadesOutOnceThenPrimesAndFadesIn) {
    Harness h(LAN_STREAM_JITTER, false);
    h.push(3000);
    h.pull();
    h.pull();  // two full blocks of 0.5 (after the resampler's start-up)
    ASSERT_NEAR(h.block[1000], 0.5f, 1e-3);
    const std::vector<float> tail = h.block;
    h.pull();  // 952 left < 1024: fade-out of the last block
    for (std::size_t i : {0u, 511u, 1023u})
        EXPECT_FLOAT_EQ(h.block[i], tail[i] * (1.0f - float(i + 1) / 1024.0f)) << i;
    h.pull();  // second underrun block: silence, the lane must prime again
    EXPECT_TRUE(h.silent());
    h.push(1900);  // 2852 < 2880: still priming
    h.pull();
    EXPECT_TRUE(h.silent());
    h.push(100);
    h.pull();  // primed: the first good block fades in from 1/1024
    EXPECT_NEAR(h.block[1023], 0.5f, 1e-3);
    EXPECT_NEAR(h.block[511], 0.5f * 512.0f / 1024.0f, 2e-3);
    EXPECT_LT(std::abs(h.block[0]), 0.5f / 1024.0f + 1e-3);
    h.pull();
    EXPECT_NEAR(h.block[0], 0.5f, 1e-3);
}

TEST(StreamJitterTest, TargetGrowsAfterUnderrunsUpToItsMaximum) {
    Harness h;
    h.push(2900);
    for (int i = 0; i < 5; ++i) h.pull();  // two blocks play, then three underrun blocks
    h.push(7000);
    h.pull();
    EXPECT_EQ(h.source.target(), 6432u);  // 2880 + min(4800, 480 + 3 x 1024)
    // Starve and refill again and again: the target stops at 19200.
    // (A trickle of one sample per block keeps the lane from counting as stalled while it drains.)
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 40; ++i) {
            h.push(1);
            h.pull();
        }
        h.push(h.source.target() + 2000);
        h.pull();
    }
    EXPECT_EQ(h.source.target(), 19200u);
}

TEST(StreamJitterTest, TargetShrinksByOneStepPerWindowAndNotBelowItsMinimum) {
    Harness h;
    h.push(6000);
    h.pull();
    // Keep about 6000 buffered: a window of 1440 good blocks lowers the target by one shrink step.
    for (int i = 1; i < 1439; ++i) {
        h.push(1024);
        h.pull();
    }
    EXPECT_EQ(h.source.target(), 2880u);
    h.push(1024);
    h.pull();
    EXPECT_EQ(h.source.target(), 2640u);

    StreamJitterSettings quick = LAN_STREAM_JITTER;
    quick.window = 10;
    Harness q(quick);
    q.push(6000);
    for (int i = 0; i < 200; ++i) {
        q.push(1024);
        q.pull();
    }
    EXPECT_EQ(q.source.target(), 1920u);
}

TEST(StreamJitterTest, TrimDropsEverythingAboveTheTarget) {
    struct Case {
        const char* name;
        StreamJitterSettings settings;
        std::uint32_t rate;
        std::size_t level;
        std::size_t target;
    };
    const Case cases[] = {{"lan", LAN_STREAM_JITTER, 48000, 30000, 2880}, {"tts", TTS_STREAM_JITTER, 24000, 3000, 720}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.settings, false, c.rate);
        h.push(c.target + 2000);
        h.pull();  // primed and playing
        const std::size_t before = h.level();
        const std::size_t first_read = c.target + 2000 - before;
        h.push(c.level - before);
        const auto needed = h.level();  // c.level
        ASSERT_EQ(needed, c.level);
        h.pull();
        // Trimmed to the target, then one block's input read: the trim also mutes, so the block fades in.
        // A block reads what the block before read, give or take the converter's phase: a trim that stopped
        // even a few dozen samples above the target would show here.
        const std::size_t read = c.target - h.level();
        EXPECT_NEAR(double(read), double(first_read), 16.0) << "first block read " << first_read;
        EXPECT_LT(std::abs(h.block[0]), 0.01f);
    }
}

TEST(StreamJitterTest, DriftRatioFollowsTheSmoothedLevel) {
    EXPECT_FLOAT_EQ(float(stream_drift_ratio(3880, 2880, 240)), 0.99924f);
    EXPECT_EQ(stream_drift_ratio(2880 - 5000, 2880, 240), 1.002);
    EXPECT_EQ(stream_drift_ratio(2880 + 239, 2880, 240), 1.0);
    EXPECT_EQ(stream_drift_ratio(2880 - 239, 2880, 240), 1.0);
    EXPECT_NEAR(stream_drift_ratio(2880 - 1240, 2880, 240), 1.001, 1e-12);
    EXPECT_EQ(smooth_stream_level(-1.0, 500, 4800), 500);
    EXPECT_NEAR(smooth_stream_level(1000, 2000, 4800), 1007.0, 1e-9);
    EXPECT_EQ(smooth_stream_level(1000, 5801, 4800), 5801);  // a jump beyond the growth cap resets

    Harness h;
    h.push(3880);
    h.pull();
    EXPECT_FLOAT_EQ(h.source.ratio(), 0.99924f);
}

TEST(StreamJitterTest, NonAdaptiveSourceKeepsRatioAndTarget) {
    Harness h(LAN_STREAM_JITTER, false);
    h.push(2900);
    for (int i = 0; i < 5; ++i) h.pull();
    h.push(9000);
    for (int i = 0; i < 3; ++i) h.pull();
    EXPECT_EQ(h.source.ratio(), 1.0f);
    EXPECT_EQ(h.source.target(), 2880u);
    EXPECT_FALSE(h.silent());
}

TEST(StreamJitterTest, HoldSilencesAndANewGenerationForgetsTheSavedBlock) {
    StreamRegistryCells cells;
    cells.hold = std::make_shared<std::atomic<bool>>(false);
    cells.generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    Harness h(TTS_STREAM_JITTER, true, 24000, cells);
    h.push(4000);
    h.pull();
    EXPECT_FALSE(h.silent());
    cells.hold->store(true);
    h.pull();
    EXPECT_TRUE(h.silent());
    cells.hold->store(false);
    h.pull();
    EXPECT_FALSE(h.silent());
    // While the lane map is busy (a producer adding a lane) the block before is repeated...
    const std::vector<float> before = h.pull();
    {
        const auto busy = h.source.hold_lanes();
        EXPECT_EQ(h.pull(), before);
        // ...but not across a new generation: then the repeated block is silence, not the stale audio.
        cells.generation->store(1);
        h.pull();
        EXPECT_TRUE(h.silent());
        h.pull();
        EXPECT_TRUE(h.silent());
    }
}

TEST(StreamJitterTest, ChannelsFanOutAndShortBlocksAreCut) {
    Harness h(LAN_STREAM_JITTER, false);
    h.push(8000);
    auto& stereo = h.pull(2048);
    for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(stereo[2 * i], stereo[2 * i + 1]);
    EXPECT_NEAR(stereo[2000], 0.5f, 1e-3);
    auto& small = h.pull(500);
    EXPECT_EQ(small.size(), 500u);
    EXPECT_NEAR(small[499], 0.5f, 1e-3);
}

// A producer whose clock runs `speed` times the consumer's: the ratio settles on the difference and the buffer
// stays near the target without a single underrun. "Near": the ratio is proportional to the distance beyond the
// dead band (1e-6 per sample), so a 0.1 % drift settles 240 + 1000 samples off the target, plus one block of ripple.
void run_drift(double speed, std::size_t blocks) {
    Harness h;
    double owed = 0.0;
    std::size_t underruns = 0;
    std::uint64_t worst = 0;
    double ratio_sum = 0.0;
    std::size_t ratio_count = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        owed += 1024.0 * speed;
        const auto n = static_cast<std::size_t>(owed);
        owed -= double(n);
        h.push(n);
        h.pull();
        if (b > 100 && h.block[1023] == 0.0f) ++underruns;
        if (b > 3000) {
            const auto level = std::int64_t(h.level());
            worst = std::max<std::uint64_t>(worst, std::uint64_t(std::abs(level - std::int64_t(h.source.target()))));
            ratio_sum += h.source.ratio();
            ++ratio_count;
        }
    }
    EXPECT_EQ(underruns, 0u);
    // (Within 2e-4: the target is still shrinking a step per window, which drains a little more.)
    EXPECT_NEAR(ratio_sum / double(ratio_count), 1.0 / speed, 0.0002);
    EXPECT_LT(worst, 240u + 1000u + 1024u + 200u);
    EXPECT_GE(h.source.target(), LAN_STREAM_JITTER.minimum_target);
}

TEST(StreamJitterTest, FastProducerIsAbsorbedByTheDriftRatio) { run_drift(1.001, 6000); }
TEST(StreamJitterTest, SlowProducerIsAbsorbedByTheDriftRatio) { run_drift(0.999, 6000); }

TEST(StreamJitterTest, SteadyPullAllocatesNothing) {
    Harness h;
    h.push(6000);
    h.pull(2048);
    std::vector<float> block(2048);
    std::vector<float> named(1024);
    std::vector<float> input(1024, 0.5f);
    test::AllocationScope scope;
    for (int i = 0; i < 50; ++i) {
        h.source.pull_stream_block(block);
        h.source.read_stream_block(0, named);
        h.source.mix_stream_blocks(1, named);
        h.source.read_selection_block(1, named);
        if (i % 10 == 9) {
            // fade-out and fade-in paths too
            for (int k = 0; k < 4; ++k) h.source.pull_stream_block(block);
        }
    }
    EXPECT_EQ(scope.count(), 0u);
}

// real-time: every step of the block allocates nothing, each in a scenario that takes it: priming, playing into
// two channels and a short block, the fade-out, silence and fade-in of an underrun, a stalled lane, the trim of a
// burst, growth and shrinking of the target, the drift ratio steering the converter, a speech stream's hold,
// reset and figures, a busy lane map, lanes without a converter, and two lanes converting in step. Pushes are the
// producer's and are not counted; each scenario checks that it reached its step.
TEST(StreamJitterTest, EveryStepOfTheBlockAllocatesNothing) {
    // A harness whose pulls are counted, into a block whose room is fixed before.
    struct Counted : Harness {
        using Harness::Harness;
        std::span<float> pull_counted(std::size_t n = 1024) {
            const std::span<float> out = std::span(room).first(n);
            test::AllocationScope scope;
            source.pull_stream_block(out);
            source.read_selection_block(0, std::span(named));
            source.read_selection_block(1, std::span(named));
            allocations += scope.count();
            return out;
        }
        static bool silent(std::span<const float> x) {
            return std::all_of(x.begin(), x.end(), [](float v) { return v == 0.0f; });
        }
        std::vector<float> room = std::vector<float>(2048), named = std::vector<float>(2048);
        std::uint64_t allocations = 0;
    };
    struct Row {
        const char* name;
        StreamJitterSettings settings;
        bool adaptive;
        std::uint32_t rate;
        bool speech;
        std::function<void(Counted&)> run;
    };
    StreamJitterSettings quick = LAN_STREAM_JITTER;
    quick.window = 10;
    const Row rows[] = {
        {"priming, then two channels and a short block", LAN_STREAM_JITTER, true, 48000, false,
         [](Counted& h) {
             h.push(2000);
             EXPECT_TRUE(Counted::silent(h.pull_counted()));
             h.push(2000);
             EXPECT_FALSE(Counted::silent(h.pull_counted(2048)));
             EXPECT_FALSE(Counted::silent(h.pull_counted(500)));
         }},
        {"underrun: fade-out, silence, priming, fade-in", LAN_STREAM_JITTER, false, 48000, false,
         [](Counted& h) {
             h.push(3000);
             for (int i = 0; i < 2; ++i) h.pull_counted();
             EXPECT_FALSE(Counted::silent(h.pull_counted().first(512))) << "no fade-out";
             EXPECT_TRUE(Counted::silent(h.pull_counted()));
             h.push(3000);
             const auto in = h.pull_counted();
             EXPECT_LT(std::abs(in[0]), 0.01f) << "no fade-in";
             EXPECT_NEAR(in[1023], 0.5f, 1e-3);
         }},
        {"a lane without new samples stops playing", LAN_STREAM_JITTER, false, 48000, false,
         [](Counted& h) {
             h.push(20000);
             for (int i = 0; i < 10; ++i) h.pull_counted();
             EXPECT_TRUE(Counted::silent(h.pull_counted()));
             EXPECT_GT(h.level(), 2000u);
         }},
        {"a burst is trimmed to the target", LAN_STREAM_JITTER, false, 48000, false,
         [](Counted& h) {
             h.push(30000);
             h.pull_counted();
             EXPECT_LT(h.level(), 2880u);
         }},
        {"the target grows after underruns", LAN_STREAM_JITTER, true, 48000, false,
         [](Counted& h) {
             h.push(2900);
             for (int i = 0; i < 5; ++i) h.pull_counted();
             h.push(7000);
             h.pull_counted();
             EXPECT_EQ(h.source.target(), 6432u);
         }},
        {"the target shrinks over a window", quick, true, 48000, false,
         [](Counted& h) {
             h.push(6000);
             for (int i = 0; i < 30; ++i) {
                 h.push(1024);
                 h.pull_counted();
             }
             EXPECT_LT(h.source.target(), 2880u);
         }},
        {"the drift ratio steers the converter", LAN_STREAM_JITTER, true, 48000, false,
         [](Counted& h) {
             h.push(3880);
             h.pull_counted();
             EXPECT_NE(h.source.ratio(), 1.0f);
             h.push(1024);
             EXPECT_FALSE(Counted::silent(h.pull_counted()));
         }},
        {"a speech stream's figures, hold and reset", TTS_STREAM_JITTER, true, 24000, true,
         [](Counted& h) {
             const auto& cells = h.reg.cells();
             h.push(4000);
             EXPECT_FALSE(Counted::silent(h.pull_counted()));
             EXPECT_EQ(cells.stats->jitter_target.load(), 720u);
             EXPECT_TRUE(cells.stats->first_output.load());
             cells.hold->store(true);
             EXPECT_TRUE(Counted::silent(h.pull_counted()));
             cells.hold->store(false);
             cells.generation->fetch_add(1);
             const auto busy = h.source.hold_lanes();
             EXPECT_TRUE(Counted::silent(h.pull_counted()));
         }},
        {"a busy lane map repeats the block before", LAN_STREAM_JITTER, true, 48000, false,
         [](Counted& h) {
             h.push(6000);
             const auto played = h.pull_counted(2048);
             const std::vector<float> before(played.begin(), played.end());
             const auto busy = h.source.hold_lanes();
             const auto again = h.pull_counted(2048);
             EXPECT_TRUE(std::equal(again.begin(), again.end(), before.begin(), before.end()));
             EXPECT_FALSE(Counted::silent(again));
         }},
        {"lanes without a converter underrun", TTS_STREAM_JITTER, true, 0, true,
         [](Counted& h) {
             for (int i = 0; i < 4; ++i) {
                 h.push(1000);
                 h.pull_counted();
             }
             EXPECT_GT(h.reg.cells().stats->underruns.load(), 0u);
         }},
        {"two lanes convert in step", LAN_STREAM_JITTER, true, 48000, false,
         [](Counted& h) {
             auto right = h.reg.register_stream_producer("1", 0);
             const std::vector<float> x(6000, 0.25f);
             right->push_stream_frame(0, 1, x);
             h.push(6000);
             for (int i = 0; i < 3; ++i) EXPECT_FALSE(Counted::silent(h.pull_counted(2048)));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StreamRegistryCells cells;
        if (row.speech) {
            cells.stats = std::make_shared<TtsOutputStats>();
            cells.hold = std::make_shared<std::atomic<bool>>(false);
            cells.generation = std::make_shared<std::atomic<std::uint64_t>>(0);
        }
        Counted h(row.settings, row.adaptive, row.rate, cells);
        row.run(h);
        EXPECT_EQ(h.allocations, 0u);
    }
}

// A stereo stream's two lanes move in step and convert together; what the first renders is exactly what it
// renders as the only lane of a source fed the same, through priming, a drifting producer and the ratio's
// changes, and the steady pull of the pair allocates nothing.
TEST(StreamJitterTest, TwoLanesInStepRenderWhatEachRendersAlone) {
    Harness pair, alone;
    auto right = pair.reg.register_stream_producer("1", 0);
    std::vector<float> left_samples, right_samples, got(1024), want(1024);
    double owed = 0.0, phase = 0.0;
    std::size_t compared = 0;
    for (std::size_t b = 0; b < 1500; ++b) {
        owed += 1024.0 * 1.0007;
        const auto n = static_cast<std::size_t>(owed);
        owed -= double(n);
        left_samples.resize(n);
        right_samples.resize(n);
        for (std::size_t i = 0; i < n; ++i, phase += 1.0) {
            left_samples[i] = float(0.4 * std::sin(phase * 0.0571));
            right_samples[i] = float(0.3 * std::sin(phase * 0.1303));
        }
        pair.producer->push_stream_frame(pair.seq, 1, left_samples);
        right->push_stream_frame(pair.seq++, 1, right_samples);
        alone.producer->push_stream_frame(alone.seq++, 1, left_samples);
        pair.pull();
        alone.pull();
        pair.source.read_stream_block(0, got);
        alone.source.read_stream_block(0, want);
        ASSERT_EQ(got, want) << "block " << b;
        compared += std::any_of(want.begin(), want.end(), [](float x) { return x != 0.0f; });
    }
    EXPECT_GT(compared, 1000u);
    EXPECT_NE(pair.source.ratio(), 1.0f);

    std::vector<float> more(5 * 1024, 0.25f), block(2048);
    pair.producer->push_stream_frame(pair.seq, 1, more);
    right->push_stream_frame(pair.seq++, 1, more);
    test::AllocationScope scope;
    for (int i = 0; i < 5; ++i) pair.source.pull_stream_block(block);
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_NE(block[2047], 0.0f);
}

}  // namespace
}  // namespace tessel
