// Checks the capture loop on the virtual host with a stepped clock (packet layouts, silence fill, errors) and
// the session lookup by executable name.
#include "io/capture/capture_thread.h"

#include "core/log.h"
#include "platform/virtual/virtual_audio_host.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A bridge with one attached consumer ring.
struct Tap {
    InputBroadcast broadcast;
    InputBridge bridge;
    SampleRingConsumer ring;
    // The ring is large because the silence test leaves about 96000 samples (48000 stereo frames)
    // unread until its end, and all of them must fit.
    Tap() {
        auto [b, br] = new_input_bridge();
        broadcast = std::move(b);
        bridge = std::move(br);
        auto [producer, consumer] = new_sample_ring(48000 * 4);
        ring = std::move(consumer);
        EXPECT_TRUE(open_input_broadcast_slot(broadcast, std::move(producer)));
    }
    // Empties the ring of what it holds at the moment of the call. The size is taken once, so
    // samples written later wait for the next call, and an empty ring gives an empty vector.
    // Samples come out interleaved, left then right.
    std::vector<float> take() {
        std::vector<float> out(ring.available());
        ring.read(out.data(), out.size());
        return out;
    }
};

// A clock that moves only when the loop sleeps, and stops the loop after `cycles` sleeps.
struct SteppedClock {
    // A fixed start one hour past the epoch, so a run does not depend on real time.
    Clock::time_point now_at = Clock::time_point{} + 1h;
    int sleeps = 0;
    int cycles;
    // Not owned. It must be the same flag that the test passes to the loop, or the loop would
    // never be told to stop.
    std::atomic<bool>* stop;
    // Called with the number of sleeps completed before the current one, so it sees 0 up to
    // `cycles` - 1.
    std::function<void(int)> on_cycle = {};
    CaptureClock clock() {
        // Both functions hold `this`, so the SteppedClock must stay alive and in place until the
        // loop returns.
        return CaptureClock{[this] { return now_at; },
                            [this](Clock::time_point t) {
                                // Time jumps straight to the requested wake-up point. The hook
                                // then runs at the new time, before the stop flag can be set.
                                now_at = t;
                                if (on_cycle) on_cycle(sleeps);
                                // With `cycles` at 1 the first sleep already sets the flag, which
                                // gives the loop exactly one sleep.
                                if (++sleeps >= cycles) stop->store(true);
                            }};
    }
};

TEST(CaptureLoop, TurnsPacketsIntoStereoKeepingTheFirstTwoChannelsOrDoublingMono) {
    struct Case {
        std::uint16_t channels;
        std::vector<float> packet;
        std::vector<float> stereo;
    };
    // Twelve samples on six channels are two frames, 1 to 6 and 7 to 12. Keeping the first two of
    // each gives 1, 2, 7, 8. The mono packet holds two frames, and each sample is written twice.
    const Case cases[] = {
        {2, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.3f, 0.4f}},
        {6, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {1, 2, 7, 8}},
        {1, {0.5f, -0.5f}, {0.5f, 0.5f, -0.5f, -0.5f}},
    };
    for (const auto& c : cases) {
        VirtualAudioHost host;
        // The channel count and rate set here must match those given to run_capture_loop below,
        // since the loop receives them as separate arguments.
        host.set_system_mix_format(MixFormat{c.channels, 44100, 32, true});
        Tap tap;
        std::atomic<bool> stop{false};
        SteppedClock clock{.cycles = 1, .stop = &stop};
        auto client = host.open_system_loopback();
        ASSERT_TRUE(client);
        // The push has to come after the open, because a loopback does not receive audio from
        // before it existed.
        host.push_system_audio(c.packet);
        ASSERT_TRUE(run_capture_loop(**client, c.channels, 44100, stop, tap.bridge, clock.clock()));
        // The exact comparison also shows that no silence was added around the packet during the
        // single cycle.
        EXPECT_EQ(tap.take(), c.stereo) << c.channels << " channels";
    }
}

TEST(CaptureLoop, APacketFlaggedSilentBecomesZerosOfItsLength) {
    VirtualAudioHost host;
    Tap tap;
    std::atomic<bool> stop{false};
    SteppedClock clock{.cycles = 1, .stop = &stop};
    auto client = host.open_system_loopback();
    // The samples are deliberately not zero: if the loop copied the data and ignored the silent
    // flag, 0.9 would show up in the ring.
    host.push_system_audio({0.9f, 0.9f, 0.9f, 0.9f}, true);
    ASSERT_TRUE(run_capture_loop(**client, 2, 48000, stop, tap.bridge, clock.clock()));
    EXPECT_EQ(tap.take(), std::vector<float>(4, 0.0f));
}

TEST(CaptureLoop, FillsSilenceToKeepInStepWithTheClockWhenNothingPlays) {
    VirtualAudioHost host;
    Tap tap;
    std::atomic<bool> stop{false};
    std::vector<std::size_t> portions;
    std::size_t seen = 0;
    SteppedClock clock{.cycles = 100, .stop = &stop};
    // Runs inside the loop's sleep, on the same thread. Nothing reads the ring until the end, so
    // any growth since the last sleep is what the loop has just written; halving it turns samples
    // into frames.
    clock.on_cycle = [&](int) {
        const std::size_t now = tap.ring.available();
        if (now > seen) portions.push_back((now - seen) / 2);
        seen = now;
    };
    auto client = host.open_system_loopback();
    ASSERT_TRUE(run_capture_loop(**client, 2, 48000, stop, tap.bridge, clock.clock()));
    const auto samples = tap.take();
    // One second of stereo is expected after 100 sleeps, which makes a sleep about 10 ms on
    // average. The tolerance of 480 frames is also 10 ms.
    EXPECT_NEAR(double(samples.size() / 2), 48000.0, 480.0);
    for (float s : samples) ASSERT_EQ(s, 0.0f);
    // Silence arrives in portions longer than 10 ms (480 frames at 48 kHz), not as a sliver at
    // each wake-up.
    for (std::size_t p : portions) EXPECT_GT(p, 480u);
}

TEST(CaptureLoop, StopsAtTheFirstFailingCallWithTheWasapiText) {
    VirtualAudioHost host;
    Tap tap;
    std::atomic<bool> stop{false};
    SteppedClock clock{.cycles = 5, .stop = &stop};
    auto client = host.open_system_loopback();
    // Set after the open so that opening succeeds and the error comes from a call inside the loop.
    host.fail_loopbacks(DeviceError{"device invalidated", 0x88890004});
    auto result = run_capture_loop(**client, 2, 48000, stop, tap.bridge, clock.clock());
    ASSERT_FALSE(result);
    // The code 0x88890004 is printed as an unsigned decimal number; read as a signed 32-bit value
    // it would be negative.
    EXPECT_EQ(result.error().display(), "audio host error: wasapi: device invalidated (2290679812)");
}

TEST(SystemCapture, RefusesAMixFormatThatIsNotThirtyTwoBits) {
    VirtualAudioHost host;
    host.set_system_mix_format(MixFormat{2, 48000, 16, false});
    Tap tap;
    std::atomic<bool> stop{false};
    // The stop flag stays false here, so the call has to return by itself because of the format.
    auto result = run_system_loopback_capture(host, stop, tap.bridge);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "audio stream error: loopback mix format is 16-bit, expected 32-bit float");
}

TEST(SystemCapture, AThreadCapturesPushedAudioUntilItsHandleIsReleased) {
    auto host = std::make_shared<VirtualAudioHost>();
    Tap tap;
    // Only the bridge moves into the thread. The tap keeps the consumer end of the ring, which the
    // test reads below.
    auto handle = start_system_capture_thread(host, std::move(tap.bridge));
    ASSERT_TRUE(handle);
    // This test runs a real thread on the real clock, so it polls with a limit of 10 seconds
    // instead of stepping time.
    const auto opened_by = Clock::now() + 10s;
    while (host->open_loopbacks() == 0 && Clock::now() < opened_by) std::this_thread::sleep_for(5ms);
    ASSERT_GT(host->open_loopbacks(), 0u);  // audio pushed before the loopback opens is heard by no one
    host->push_system_audio({0.25f, 0.25f});
    const auto begin = Clock::now();
    bool heard = false;
    while (!heard && Clock::now() - begin < 10s) {
        std::this_thread::sleep_for(5ms);
        // Silence may surround the pushed audio, so one matching sample is enough. take() removes
        // what it returns, so `heard` has to carry over between rounds. 0.25 is exact in binary,
        // which makes == valid.
        for (float s : tap.take()) heard = heard || s == 0.25f;
    }
    EXPECT_TRUE(heard);
    *handle = CaptureThreadHandle();  // stop and join
    // The thread has been joined by now, so its loopback must already be closed and no waiting is
    // needed.
    EXPECT_EQ(host->open_loopbacks(), 0u);
}

TEST(AppCapture, FindsTheSessionByTheExactExecutableName) {
    auto host = std::make_shared<VirtualAudioHost>();
    // One path uses backslashes and the other slashes; the lookup has to cut the file name out of
    // both.
    host->add_process(40, 1, "C:\\Games\\Player.exe");
    host->add_process(41, 1, "/usr/bin/other");
    // The system sounds session comes first in the list and has no process behind it, so the
    // search must get past it.
    host->add_session(AudioSession{0, true, std::nullopt});
    host->add_session(AudioSession{41, false, std::nullopt});
    host->add_session(AudioSession{40, false, std::nullopt});
    EXPECT_EQ(find_session_process(*host, "Player.exe"), 40u);
    EXPECT_EQ(find_session_process(*host, "other"), 41u);
    // Neither the name without its extension nor a different letter case counts as a match.
    EXPECT_FALSE(find_session_process(*host, "Player"));
    EXPECT_FALSE(find_session_process(*host, "player.exe"));

    Tap tap;
    // The session is looked up before the call returns, so a missing program comes back as an
    // error and no loopback is opened.
    auto missing = start_app_capture_thread(host, "Player", std::move(tap.bridge));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "audio stream error: no active audio session found for Player");
    EXPECT_EQ(host->open_loopbacks(), 0u);

    Tap second;
    auto handle = open_app_audio_capture(host, 48000, "Player.exe", std::move(second.bridge));
    ASSERT_TRUE(handle);
    const auto opened_by = Clock::now() + 10s;
    while (host->open_loopbacks() == 0 && Clock::now() < opened_by) std::this_thread::sleep_for(5ms);
    ASSERT_GT(host->open_loopbacks(), 0u);  // audio pushed before the loopback opens is heard by no one
    // The audio goes to process 40, the one that "Player.exe" resolved to; hearing it shows that
    // the capture is attached to that process.
    host->push_process_audio(40, {0.5f, -0.5f});
    const auto begin = Clock::now();
    bool heard = false;
    while (!heard && Clock::now() - begin < 10s) {
        std::this_thread::sleep_for(5ms);
        for (float s : second.take()) heard = heard || s == -0.5f;
    }
    EXPECT_TRUE(heard);
}

}  // namespace
}  // namespace tessel
