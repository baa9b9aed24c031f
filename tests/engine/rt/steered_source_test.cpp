// A device input read on another clock than its device's: the steered ring source, driven on a simulated time
// line where the device delivers periods at its own pace (slow, fast, stalled, at every rate and period a device
// has) and the output runs blocks at its own. Judged as a listener would: the output's tone has no break after
// its onset (within the first 100 ms), nothing is trimmed, the backlog stays near the steering's target.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

#include "core/health_counters.h"
#include "engine/rt/mix_into.h"
#include "engine/plan/ring_source_builder.h"
#include "engine/rt/run_plan_block.h"
#include "io/speaker/speaker_device.h"
#include "support/alloc_counter.h"
#include "support/sine_breaks.h"

namespace tessel {
namespace {

constexpr double TONE_HZ = 440.0;
constexpr double AMPLITUDE = 0.5;

struct Case {
    std::uint32_t in_rate, out_rate;
    std::size_t channels, period;
    double speed;  // the device's clock against the output's: 0.995 is 0.5 % slow
    double seconds;
};

std::string case_name(const Case& c) {
    return std::to_string(c.in_rate) + "->" + std::to_string(c.out_rate) + " " + std::to_string(c.channels) + "ch " +
           "period " + std::to_string(c.period) + " x" + std::to_string(c.speed);
}

// A time span in which the device delivers nothing (and then delivers what it owes at once), or the output runs
// no block (and then runs those it owes back to back).
struct Hold {
    double from = -1.0, to = -1.0;
    bool restart = false;  // what falls due meanwhile is not owed: the schedule goes on from `to`
    double release(double due) const {
        if (restart) return due >= from ? due + (to - from) : due;
        return due >= from && due < to ? to : due;
    }
};

// A speaker's device as its sink thread meets it: a render callback takes `period` frames every period from the
// start, and the sink thread, from its first block at `first_block` on, makes a block whenever one more fits below
// the device ring's `target` (after its start several back to back, and as many at once as a long period frees).
struct SpeakerPace {
    std::size_t period = 480;
    std::size_t target = 3072;
    double first_block = 0.05;
};

struct DriftRun {
    test::SineBreaks breaks;
    double onset_seconds = 0.0;             // when the output began to play
    std::uint64_t missing_after_start = 0;  // xrun and stalled samples once it plays
    std::uint64_t trimmed = 0;
    std::uint64_t lost_in_ring = 0;         // samples the device could not deliver: the ring was full
    std::size_t final_level = 0;            // ring frames after the last block
    std::size_t target = 0;                 // the steering's floor
    double speed = 1.0;
    std::vector<float> heard;  // channel 0 of the output
};

class Simulation {
public:
    explicit Simulation(const Case& c) : c_(c) {
        auto [producer, consumer] = new_sample_ring(c.channels * 48000);
        producer_ = std::move(producer);
        RingSourceSettings st;
        st.label = "mic";
        st.ring = std::move(consumer);
        st.source_rate = c.in_rate;
        st.output_rate = c.out_rate;
        st.channels = c.channels;
        st.steered = true;
        auto source = build_ring_source(std::move(st));
        EXPECT_TRUE(source);
        plan_.sample_rate = c.out_rate;
        plan_.channels = c.channels;
        plan_.steps.emplace_back(std::move(*source));
        plan_.output_feeds.push_back({std::nullopt, std::nullopt, 0, std::nullopt});
        period_.resize(c.period * c.channels);
        heard_.reserve(std::size_t(60.0 * c.out_rate));
        block_.resize(BLOCK_FRAMES * c.channels);
    }

    RingSource& source() { return std::get<RingSource>(plan_.steps[0]); }
    SampleRingProducer& producer() { return producer_; }

    // Runs until `seconds` of output time; `each_block` runs after every block.
    template <typename F = void (*)()>
    void run(double seconds, Hold device = {}, Hold output = {}, F each_block = [] {}) {
        for (;;) {
            const double delivery = device.release(next_delivery());
            const double block = output.release(double(blocks_) * double(BLOCK_FRAMES) / double(c_.out_rate));
            if (block >= seconds && delivery >= seconds) return;
            if (delivery <= block) {
                deliver();
            } else {
                run_block({});
                each_block();
            }
        }
    }

    // Runs until `seconds` of the device's time with the output paced as a speaker's sink thread is; each block
    // tells the plan how it runs, as the sink thread does.
    void run_as_speaker(double seconds, const SpeakerPace& pace) {
        std::uint64_t callbacks = 0;
        std::int64_t queued = 0;
        bool started = false;
        std::size_t fill_left = 0;
        const auto block = std::int64_t(BLOCK_FRAMES);
        for (;;) {
            const double delivery = next_delivery();
            const double callback = double(callbacks) * double(pace.period) / double(c_.out_rate);
            const double start = started ? seconds : pace.first_block;
            if (std::min({delivery, callback, start}) >= seconds) return;
            if (start <= delivery && start <= callback) {
                started = true;
                fill_left = std::size_t((std::int64_t(pace.target) - queued) / block);
            } else if (delivery <= callback) {
                deliver();
            } else {
                queued = std::max<std::int64_t>(queued - std::int64_t(pace.period), 0);
                ++callbacks;
            }
            while (started && queued + block <= std::int64_t(pace.target)) {
                SinkBlockRun how{std::size_t((std::int64_t(pace.target) - queued) / block), fill_left > 0};
                if (fill_left > 0) --fill_left;
                run_block(how);
                queued += block;
            }
        }
    }

    std::uint64_t missing() { return source().xrun_samples->load() + source().stalled_samples->load(); }

    DriftRun result() {
        DriftRun r;
        // The converter's filter lets the tone in over its length (256 input frames): judged from there on.
        r.onset_seconds = double(onset_) / double(c_.out_rate);
        const double fade_in = 256.0 / double(c_.in_rate) + 0.005;
        r.breaks = test::sine_breaks(heard_, c_.out_rate, TONE_HZ, AMPLITUDE,
                                     onset_ + std::size_t(fade_in * double(c_.out_rate)));
        r.missing_after_start = missing() - missing_at_start_;
        r.trimmed = source().trimmed_samples->load();
        r.lost_in_ring = lost_;
        r.final_level = source().ring.available() / c_.channels;
        r.target = source().steering->target();
        r.speed = source().steering->speed();
        r.heard = heard_;
        return r;
    }

private:
    double next_delivery() const {
        return double(deliveries_) * double(c_.period) / (double(c_.in_rate) * c_.speed);
    }

    // The device delivers one period of the tone.
    void deliver() {
        const double w = 2.0 * std::numbers::pi * TONE_HZ / double(c_.in_rate);
        for (std::size_t i = 0; i < c_.period; ++i, ++frame_) {
            const float x = float(AMPLITUDE * std::sin(w * double(frame_)));
            for (std::size_t j = 0; j < c_.channels; ++j) period_[i * c_.channels + j] = x;
        }
        // As the input's bridge does: a ring is fed once its reader reads or gathers, and what does not fit a
        // gathering one is not lost to it.
        if (producer_.consumer_reading()) {
            const std::size_t written = producer_.write(period_.data(), period_.size());
            if (producer_.consumer_gathering())
                producer_.note_gathered(written);
            else
                lost_ += period_.size() - written;
        }
        ++deliveries_;
    }

    // The output runs one block.
    void run_block(const SinkBlockRun& how) {
        plan_.block_run = how;
        run_plan_block(plan_, block_.data(), block_.size());
        for (std::size_t k = 0; k < BLOCK_FRAMES; ++k) heard_.push_back(block_[k * c_.channels]);
        ++blocks_;
        if (!playing_ && !source().priming) {
            // The primed block may begin with silence where the floor was not reached yet.
            playing_ = true;
            onset_ = heard_.size() - BLOCK_FRAMES;
            while (onset_ + 1 < heard_.size() && heard_[onset_] == 0.0f) ++onset_;
            missing_at_start_ = missing();
        }
    }

    Case c_;
    SampleRingProducer producer_;
    ProcessingPlan plan_;
    std::vector<float> period_, block_, heard_;
    std::uint64_t deliveries_ = 0, blocks_ = 0, frame_ = 0, lost_ = 0, missing_at_start_ = 0;
    std::size_t onset_ = 0;
    bool playing_ = false;
};

void expect_clean(const Case& c, const DriftRun& r) {
    const std::string name = case_name(c);
    EXPECT_EQ(r.breaks.count, 0u) << name << ": " << r.breaks.describe(c.out_rate);
    EXPECT_EQ(r.missing_after_start, 0u) << name;
    EXPECT_EQ(r.trimmed, 0u) << name;
    EXPECT_EQ(r.lost_in_ring, 0u) << name;
    // The backlog stays near the floor: the device's period and the steering's window above it at most.
    EXPECT_LT(r.final_level, 2 * r.target + 2 * c.period) << name;
    // It plays within 100 ms, or for a device that delivers in longer periods once its first delivery has come
    // and it holds a period above the floor (it cannot begin sooner and go on without a gap).
    const double period = double(c.period) / double(c.in_rate);
    EXPECT_LT(r.onset_seconds, std::max(0.1, 2 * period + double(r.target) / double(c.in_rate) + 0.03)) << name;
}

// Every rate a device has into every rate an output has, with a microphone 0.5 % slow and one 2 % fast: without
// steering the slow one runs dry (a block of zeros every few seconds) and the fast one piles up until it is cut.
// One test per pair of rates, so that each stays well within its time limit under the sanitizers on a busy machine
// (one test per input rate took 100-120 s of its 120 under the thread sanitizer beside the other suites).
class SteeredSourceRatePairs : public ::testing::TestWithParam<std::tuple<std::uint32_t, std::uint32_t>> {};

TEST_P(SteeredSourceRatePairs, DriftingInputHasNoBreakAtAnyOutputRate) {
    const auto [in, out] = GetParam();
    for (const double speed : {0.995, 1.02}) {
        const Case c{in, out, 2, 1024, speed, 14.0};
        Simulation sim(c);
        sim.run(c.seconds);
        expect_clean(c, sim.result());
    }
}

INSTANTIATE_TEST_SUITE_P(SteeredSource, SteeredSourceRatePairs,
                         ::testing::Combine(::testing::Values(8000u, 16000u, 22050u, 44100u, 48000u, 96000u, 192000u),
                                            ::testing::Values(44100u, 48000u, 96000u, 192000u)),
                         [](const ::testing::TestParamInfo<std::tuple<std::uint32_t, std::uint32_t>>& info) {
                             return "From" + std::to_string(std::get<0>(info.param)) + "HzTo" +
                                    std::to_string(std::get<1>(info.param)) + "Hz";
                         });

// One to eight channels, device periods from 128 to 4,096 frames, and drifts of 100 ppm either way.
class SteeredSourceShapes : public ::testing::TestWithParam<Case> {};

TEST_P(SteeredSourceShapes, ChannelsPeriodsAndSmallDriftsHaveNoBreak) {
    const Case& c = GetParam();
    Simulation sim(c);
    sim.run(c.seconds);
    expect_clean(c, sim.result());
}

INSTANTIATE_TEST_SUITE_P(SteeredSource, SteeredSourceShapes,
                         ::testing::Values(Case{48000, 48000, 1, 1024, 0.995, 14.0}, Case{44100, 48000, 8, 1024, 1.02, 14.0},
                                           Case{8000, 48000, 1, 4096, 0.995, 14.0}, Case{8000, 192000, 1, 4096, 1.02, 14.0},
                                           Case{192000, 44100, 8, 4096, 0.995, 14.0}, Case{48000, 44100, 2, 4096, 1.02, 14.0},
                                           Case{44100, 44100, 3, 128, 0.995, 14.0}, Case{96000, 48000, 6, 441, 1.02, 14.0},
                                           Case{48000, 48000, 2, 480, 1.0001, 30.0}, Case{48000, 48000, 2, 480, 0.9999, 30.0},
                                           Case{16000, 48000, 1, 160, 1.0, 14.0}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             const Case& c = info.param;
                             std::string name = std::to_string(c.in_rate) + "To" + std::to_string(c.out_rate) + "_" +
                                                std::to_string(c.channels) + "ch_period" + std::to_string(c.period) +
                                                "_speed" + std::to_string(int(std::lround(c.speed * 10000)));
                             return name;
                         });

// A device that stalls long enough for the reader to run dry, then delivers what it owes at once: the output
// goes silent and comes back once, and the backlog goes unheard in one step instead of dozens of trims.
TEST(SteeredSource, StalledDeviceComesBackOnceWithoutTrims) {
    const Case c{48000, 48000, 2, 1024, 1.0, 6.0};
    Simulation sim(c);
    sim.run(c.seconds, Hold{2.0, 2.3});
    const DriftRun r = sim.result();
    EXPECT_LE(r.breaks.count, 2u) << r.breaks.describe(c.out_rate);  // where the tone stops, where it comes back
    for (const std::size_t at : r.breaks.at) EXPECT_NEAR(double(at) / c.out_rate, 2.15, 0.25);
    EXPECT_EQ(r.trimmed, 0u);
    EXPECT_LT(r.final_level, 2 * r.target + 2 * c.period);
}

// The output held back (a recorder's thread the machine did not run for 200 ms, whose schedule then restarts)
// finds a backlog far above its floor: one crossfaded skip takes it, and the rest of the run is clean.
TEST(SteeredSource, OutputStallBacklogIsOneCrossfadedSkip) {
    const Case c{44100, 48000, 2, 441, 1.0, 6.0};
    Simulation sim(c);
    sim.run(c.seconds, Hold{}, Hold{2.0, 2.2, true});
    const DriftRun r = sim.result();
    const std::size_t one_skip = std::size_t(0.2 * 44100 * 2);
    EXPECT_GT(r.trimmed, one_skip / 2);
    EXPECT_LT(r.trimmed, one_skip * 2);
    EXPECT_LE(r.breaks.count, 1u) << r.breaks.describe(c.out_rate);
    EXPECT_EQ(r.missing_after_start, 0u);
    EXPECT_LT(r.final_level, 2 * r.target + 2 * c.period);
}

// A short late burst (the server ran 20 ms late) leaves a backlog the steering absorbs: no skip, no break.
TEST(SteeredSource, ShortLateBurstIsSteeredAway) {
    const Case c{48000, 48000, 2, 480, 1.0, 8.0};
    Simulation sim(c);
    sim.run(c.seconds, Hold{2.0, 2.02});
    const DriftRun r = sim.result();
    EXPECT_EQ(r.breaks.count, 0u) << r.breaks.describe(c.out_rate);
    EXPECT_EQ(r.trimmed, 0u);
    EXPECT_EQ(r.missing_after_start, 0u);
}

// A speaker's first block comes, then its device takes a second to start and the blocks it owes come back to
// back: meanwhile the ring filled up and lost what came after. The reader starts again from what comes next (a
// delivery counts for a quarter of the ring at most) and plays without a break from then on.
TEST(SteeredSource, ReaderWhoseDeviceStartsLateStillPlays) {
    const Case c{48000, 48000, 1, 1024, 0.995, 6.0};
    Simulation sim(c);
    sim.run(c.seconds, Hold{}, Hold{0.001, 1.2});
    const DriftRun r = sim.result();
    // In the output's time: within a few hundred milliseconds of its device starting, and its floor then holds
    // the largest delivery it saw, an eighth of the ring at most, above the target.
    EXPECT_LT(r.onset_seconds, 1.2 + 0.4);
    EXPECT_EQ(r.breaks.count, 0u) << r.breaks.describe(c.out_rate);
    EXPECT_LT(r.final_level, 2 * r.target + 48000 / 8 + c.period);
}

// A device that hands over two seconds at once every two seconds (a sound server's sine source with its fixed
// latency): each delivery fills the one-second ring in one go and loses the rest. The reader plays what the ring
// holds, a second of unbroken tone in every two, from the first delivery it is fed on, instead of throwing each
// fill away unheard as a ring that piled up while it waited.
TEST(SteeredSource, DeviceThatDeliversMoreThanTheRingAtOncePlaysWhatItHolds) {
    const Case c{48000, 48000, 2, 96000, 1.0, 12.0};
    Simulation sim(c);
    sim.run(c.seconds);
    const DriftRun r = sim.result();
    // Deliveries fall at 0 (gathered before the first block, which finds the ring full and waits for the next),
    // 2, 4, ...: it plays from the one at 2 s.
    EXPECT_GT(r.onset_seconds, 2.0);
    EXPECT_LT(r.onset_seconds, 2.0 + 0.05);
    std::size_t loud = 0;
    for (std::size_t i = std::size_t(2.0 * c.out_rate); i < r.heard.size(); ++i)
        if (std::abs(r.heard[i]) > 0.1f * float(AMPLITUDE)) ++loud;
    const double heard_seconds = double(loud) / double(c.out_rate);
    // Five fills from 2 s to 12 s, a second each (the tone is above a tenth of its amplitude 94 % of the time).
    EXPECT_GT(heard_seconds, 5 * 0.85) << heard_seconds;
    EXPECT_LT(heard_seconds, 5 * 1.0) << heard_seconds;
    // Where each second starts and stops, and nowhere inside it.
    EXPECT_LE(r.breaks.count, 2u * 5) << r.breaks.describe(c.out_rate);
    EXPECT_EQ(r.trimmed, 0u);
}

// The ring gathers from the reader's build to its first block (what does not fit then is not counted as lost),
// and is read from then on.
TEST(SteeredSource, RingGathersUntilTheFirstBlock) {
    const Case c{48000, 48000, 2, 1024, 1.0, 0.0};
    Simulation sim(c);
    EXPECT_TRUE(sim.producer().consumer_reading());
    EXPECT_TRUE(sim.producer().consumer_gathering());
    sim.run(0.001);
    EXPECT_TRUE(sim.producer().consumer_reading());
    EXPECT_FALSE(sim.producer().consumer_gathering());
}

// The reader's ring gathers from the reader's build on, through its sink thread's start delay (50 ms), so that its
// first block finds what the device delivered meanwhile and the largest delivery: the output plays as soon as it
// holds the floor and one delivery, inside a block if that is where they are reached. On time, slow and fast, with
// the periods devices have: no break, nothing lost or trimmed, and within 100 ms of the build where the device's
// period allows.
class SteeredSourceStart : public ::testing::TestWithParam<Case> {};

TEST_P(SteeredSourceStart, GathersThroughTheStartDelayAndPlaysSoon) {
    constexpr double START_DELAY = 0.05;
    const Case& c = GetParam();
    Simulation sim(c);
    sim.run(c.seconds, Hold{}, Hold{0.0, START_DELAY, true});
    DriftRun r = sim.result();
    r.onset_seconds += START_DELAY;  // from the build
    expect_clean(c, r);
    // As soon as it holds the floor and one delivery, give or take the block in which it finds them.
    const double ready = double(r.target + c.period) / double(c.in_rate) + double(BLOCK_FRAMES) / double(c.out_rate);
    EXPECT_LT(r.onset_seconds, ready) << case_name(c);
    RecordProperty("onset_ms", std::to_string(std::lround(r.onset_seconds * 1000.0)));
}

INSTANTIATE_TEST_SUITE_P(SteeredSource, SteeredSourceStart,
                         ::testing::Values(Case{48000, 48000, 1, 1024, 1.0, 4.0},
                                           Case{48000, 48000, 1, 1024, 0.995, 4.0},
                                           Case{48000, 48000, 1, 1024, 1.02, 4.0}, Case{48000, 48000, 2, 480, 1.0, 4.0},
                                           Case{44100, 48000, 2, 441, 0.995, 4.0},
                                           Case{48000, 48000, 2, 4096, 1.02, 4.0},
                                           Case{16000, 48000, 1, 1024, 1.0, 4.0}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             const Case& c = info.param;
                             return std::to_string(c.in_rate) + "To" + std::to_string(c.out_rate) + "_" +
                                    std::to_string(c.channels) + "ch_period" + std::to_string(c.period) + "_speed" +
                                    std::to_string(int(std::lround(c.speed * 10000)));
                         });

// A speaker reading the microphone: its sink thread's first blocks come back to back until its device's buffer
// holds its target, and from then on as the device's period frees room, one or several at once. A reader that
// began to play in those first blocks, or with only a block's worth above its floor before a run of several, would
// be read dry before the next delivery: the tone would stop right after it began. On the virtual backend's devices
// (10 ms periods, mono 48 kHz microphone), a pipe microphone's periods at its drifts, and long device periods.
struct SpeakerStartCase {
    const char* name;
    Case mic;
    std::size_t speaker_period;
};

class SteeredSourceSpeakerStart : public ::testing::TestWithParam<SpeakerStartCase> {};

TEST_P(SteeredSourceSpeakerStart, ToneBeginsOnceAndGoesOn) {
    const SpeakerStartCase& sc = GetParam();
    const Case& c = sc.mic;
    const SpeakerPace pace{sc.speaker_period, std::size_t(speaker_target_frames(std::int64_t(sc.speaker_period))),
                           0.05};
    Simulation sim(c);
    sim.run_as_speaker(c.seconds, pace);
    const DriftRun r = sim.result();
    EXPECT_EQ(r.breaks.count, 0u) << sc.name << ": " << r.breaks.describe(c.out_rate);
    EXPECT_EQ(r.missing_after_start, 0u) << sc.name;
    EXPECT_EQ(r.trimmed, 0u) << sc.name;
    EXPECT_EQ(r.lost_in_ring, 0u) << sc.name;
    // Within 100 ms of the output's time after the device's buffer is filled, and the backlog stays near the floor
    // (the device's period, the steering's window and one run of the speaker's blocks above it at most).
    const double fill = double(pace.target / BLOCK_FRAMES * BLOCK_FRAMES) / double(c.out_rate);
    EXPECT_LT(r.onset_seconds, fill + 0.1) << sc.name;
    const std::size_t speaker_run = sc.speaker_period * c.in_rate / c.out_rate;
    EXPECT_LT(r.final_level, 2 * r.target + 2 * c.period + speaker_run) << sc.name;
    RecordProperty("onset_ms", std::to_string(std::lround(r.onset_seconds * 1000.0)));
}

INSTANTIATE_TEST_SUITE_P(
    SteeredSource, SteeredSourceSpeakerStart,
    ::testing::Values(SpeakerStartCase{"VirtualDevices", {48000, 48000, 1, 480, 1.0, 4.0}, 480},
                      SpeakerStartCase{"PipeMicrophoneOnTime", {48000, 48000, 1, 1024, 1.0, 4.0}, 1024},
                      SpeakerStartCase{"PipeMicrophoneHalfPercentSlow", {48000, 48000, 1, 1024, 0.995, 4.0}, 1024},
                      SpeakerStartCase{"PipeMicrophoneTwoPercentFast", {48000, 48000, 1, 1024, 1.02, 4.0}, 1024},
                      SpeakerStartCase{"ShortPeriodsIntoLongOnes", {44100, 48000, 2, 441, 0.995, 4.0}, 4096},
                      SpeakerStartCase{"LongPeriodsIntoShortOnes", {48000, 48000, 2, 4096, 1.02, 4.0}, 480}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SteeredSource, AllocatesNothingWhileSteeringAndSkipping) {
    const Case c{44100, 48000, 2, 441, 1.02, 0.0};
    Simulation sim(c);
    sim.run(4.0);  // primed, and several windows have moved the ratio
    ASSERT_NE(sim.source().steering->speed(), 1.0);
    test::AllocationScope scope;
    sim.run(9.0, Hold{}, Hold{6.0, 6.2, true});
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_GT(sim.source().trimmed_samples->load(), 0u);  // the skip ran inside the scope
}

}  // namespace
}  // namespace tessel
