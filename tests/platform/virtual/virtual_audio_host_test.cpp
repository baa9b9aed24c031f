// Checks that the virtual host calls stream callbacks exactly when due, carries samples through every format
// and reports errors, so that tests built on it can trust its timing.
#include "platform/virtual/virtual_audio_host.h"

#include "io/device/sample_conversion.h"
#include "support/alloc_counter.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tessel {
namespace {

using namespace std::chrono_literals;

// Exercises the virtual host mostly with hand-advanced time: a test adds devices, opens a stream,
// plays it, advances the clock by an exact amount and compares what the callbacks recorded. One
// test lets the host's own clock thread run instead and counts its wake-ups. The helpers build
// device descriptions and an output stream that writes a constant. Callbacks write into locals of
// the test by reference, so those locals are declared before the streams and outlive them. Later
// tests cover loopback capture and volume notifications, where data or changes are pushed in by
// the test.
VirtualAudioHost::Device output_device(std::string id, std::uint32_t rate = 48000, std::uint16_t channels = 2,
                                       SampleFormat format = SampleFormat::F32, std::uint32_t period = 480) {
    VirtualAudioHost::Device d;
    d.kind = DeviceKind::Output;
    d.id = id;
    d.name = id;
    d.sample_rate = rate;
    d.channels = channels;
    d.format = format;
    d.period_frames = period;
    return d;
}

// Takes the output description with its 480-frame period and flips the direction, so both kinds
// fall due every 10 ms at 48 kHz.
VirtualAudioHost::Device input_device(std::string id, SampleFormat format = SampleFormat::F32) {
    auto d = output_device(std::move(id), 48000, 2, format);
    d.kind = DeviceKind::Input;
    return d;
}

// The cast drops fractions of a millisecond, so exact comparisons with the result need due times
// that fall on whole milliseconds.
std::int64_t host_now_ms(const VirtualAudioHost& host) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(host.now()).count();
}

// Filled by the callbacks of open_constant_output: one size per output callback and one display
// text per reported error, both in order of arrival.
struct Recorded {
    std::vector<std::size_t> sizes;
    std::vector<float> samples;
    std::vector<std::string> errors;
};

// The callbacks keep a reference to the record, which must therefore outlive the returned stream.
// The stream comes back built but not started, so the caller decides when its first period begins
// by calling play().
std::unique_ptr<AudioStream> open_constant_output(VirtualAudioHost& host, const std::string& id, float value,
                                                  Recorded& rec, SampleFormat format = SampleFormat::F32) {
    AudioDevice dev{DeviceKind::Output, id, id};
    auto config = host.default_config(dev);
    EXPECT_TRUE(config);
    auto stream = host.build_output_stream(
        dev, config->config, format,
        make_output_callbacks(
            [&rec, value](OutputBuffer& buffer) {
                // Counts interleaved samples, not frames: a stereo period of 480 frames is
                // recorded as 960.
                rec.sizes.push_back(buffer.samples);
                std::vector<float> floats(buffer.samples, value);
                // The conversion writes whatever format the buffer carries, so the same callback
                // serves any device format passed to the helper.
                convert_f32_to_output(floats.data(), buffer);
            },
            [&rec](const DeviceError& e) { rec.errors.push_back(e.display()); }));
    EXPECT_TRUE(stream);
    return std::move(stream).value();
}

TEST(VirtualAudioHost, ListsDevicesPerDirectionInOrderAndDefaultsToTheFirst) {
    VirtualAudioHost host;
    host.add_device(output_device("a"));
    host.add_device(input_device("mic"));
    host.add_device(output_device("b"));
    auto outs = host.devices(DeviceKind::Output);
    ASSERT_TRUE(outs);
    ASSERT_EQ(outs->size(), 2u);
    EXPECT_EQ((*outs)[0].id, "a");
    EXPECT_EQ((*outs)[1].id, "b");
    // With no default set, the first device added for the direction is chosen; the explicit choice
    // below then overrides that order.
    EXPECT_EQ(host.default_device(DeviceKind::Output)->id, "a");
    host.set_default_device(DeviceKind::Output, "b");
    EXPECT_EQ(host.default_device(DeviceKind::Output)->id, "b");
    EXPECT_EQ(host.default_device(DeviceKind::Input)->id, "mic");

    // The injected error makes the listing fail even though an input device exists, and display()
    // appends the code in parentheses to the message.
    host.set_enumeration_error(DeviceError{"broken", 7});
    auto failed = host.devices(DeviceKind::Input);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "broken (7)");
}

TEST(VirtualAudioHost, CallsOutputCallbacksExactlyWhenDue) {
    VirtualAudioHost host;
    host.add_device(output_device("spk", 48000, 2, SampleFormat::F32, 480));
    Recorded rec;
    auto stream = open_constant_output(host, "spk", 0.25f, rec);
    // This time passes before play(), so it must not count towards the first period; otherwise the
    // 9 ms step below would already bring callbacks.
    host.advance(100ms);
    EXPECT_TRUE(rec.sizes.empty()) << "a stream that was never started gets no callback";

    ASSERT_TRUE(stream->play());
    host.advance(9ms);
    EXPECT_EQ(rec.sizes.size(), 0u);
    host.advance(1ms);  // 480 frames at 48 kHz = 10 ms
    EXPECT_EQ(rec.sizes.size(), 1u);
    // 9 + 1 + 990 ms make one second since play(), which is 100 periods of 10 ms. At 960 samples
    // each, the rendered total is 96000.
    host.advance(990ms);
    EXPECT_EQ(rec.sizes.size(), 100u);
    EXPECT_EQ(rec.sizes[0], 960u);
    auto rendered = host.take_rendered("spk");
    ASSERT_EQ(rendered.size(), 96000u);
    EXPECT_FLOAT_EQ(rendered.front(), 0.25f);

    ASSERT_TRUE(stream->pause());
    // A paused stream gets no callbacks however far time moves, so the count stays at 100.
    host.advance(1s);
    EXPECT_EQ(rec.sizes.size(), 100u);
    // Destroying the stream object is what closes it at the host; pausing alone leaves it open.
    stream.reset();
    EXPECT_EQ(host.open_streams(), 0u);
}

// The running clock sleeps until a callback falls due instead of ticking every millisecond: a bench on this
// backend would otherwise measure the clock's own wake-ups. It wakes for a stream that starts while it sleeps with
// nothing to do, and then once per period.
TEST(VirtualAudioHost, RunningClockWakesOncePerDueCallback) {
    VirtualAudioHost host;
    host.add_device(output_device("spk", 48000, 2, SampleFormat::F32, 480));  // a callback every 10 ms
    AudioDevice dev{DeviceKind::Output, "spk", "spk"};
    auto config = host.default_config(dev);
    ASSERT_TRUE(config);
    auto stream = host.build_output_stream(dev, config->config, SampleFormat::F32,
                                           make_output_callbacks([](OutputBuffer&) {}, [](const DeviceError&) {}));
    ASSERT_TRUE(stream);
    host.start_clock();
    ASSERT_TRUE((*stream)->play());
    // This wait is in real time: 30 callbacks at one per 10 ms take about 300 ms.
    ASSERT_TRUE(test::eventually([&] { return host.callbacks("spk") >= 30; }));
    host.stop_clock();
    // Read after the clock has stopped, so the callback count and the wake-up count no longer move
    // and can be compared. For 30 callbacks the limit is 30 + 7 + 2 = 39, the quarter being an
    // integer division.
    const std::uint64_t callbacks = host.callbacks("spk");
    // One wake-up per callback, one for the start and one for play() (a late wake-up runs every callback that fell
    // due meanwhile, so there can be fewer), with room for a spurious wake-up now and then. A millisecond tick would
    // have woken about ten times per callback.
    EXPECT_LE(host.clock_wakeups(), callbacks + callbacks / 4 + 2);
    EXPECT_GE(host.clock_wakeups(), 2u);
}

// Two rates and period lengths share one timeline, so the host has to pick the stream that is due
// next rather than run each stream through the whole 60 ms in turn.
TEST(VirtualAudioHost, InterleavesStreamsOfDifferentRatesInTimeOrder) {
    VirtualAudioHost host;
    host.add_device(output_device("a", 48000, 2, SampleFormat::F32, 480));   // every 10 ms
    // 1323 frames at 44100 Hz last exactly 30 ms, which makes every third callback of the first
    // stream coincide with one of this stream.
    host.add_device(output_device("b", 44100, 2, SampleFormat::F32, 441 * 3));  // every 30 ms
    std::vector<std::pair<char, std::int64_t>> order;
    // The tag is captured by value because it is a parameter that ends with this call, while the
    // callback runs later; the order list and the host outlive the streams.
    auto open = [&](const std::string& id, char tag) {
        AudioDevice dev{DeviceKind::Output, id, id};
        auto stream = host.build_output_stream(
            dev, host.default_config(dev)->config, SampleFormat::F32,
            make_output_callbacks([&, tag](OutputBuffer&) { order.push_back({tag, host_now_ms(host)}); },
                                  [](const DeviceError&) {}));
        (*stream)->play();
        return std::move(stream).value();
    };
    auto a = open("a", 'a');
    auto b = open("b", 'b');
    host.advance(60ms);
    // Six callbacks at 10 to 60 ms plus two at 30 and 60 ms. Where both fall due together, the
    // stream opened first is called first, so index 2 is 'a' and index 3 is 'b'.
    ASSERT_EQ(order.size(), 8u);
    EXPECT_EQ(order[2], (std::pair<char, std::int64_t>{'a', 30}));
    EXPECT_EQ(order[3], (std::pair<char, std::int64_t>{'b', 30}));
    EXPECT_EQ(order.back(), (std::pair<char, std::int64_t>{'b', 60}));
}

TEST(VirtualAudioHost, CarriesTheInputSignalThroughTheDeviceFormat) {
    VirtualAudioHost host;
    host.add_device(input_device("mic", SampleFormat::I16));
    // Channel 0 is constant and channel 1 differs between frame 0 and the rest, so swapped
    // channels or a wrong frame index would show in the first four samples.
    host.set_input_signal("mic", [](std::uint64_t frame, std::uint16_t channel) {
        return channel == 0 ? 0.5f : (frame == 0 ? -1.0f : 0.0f);
    });
    std::vector<std::int16_t> first;
    AudioDevice dev{DeviceKind::Input, "mic", "mic"};
    auto stream = host.build_input_stream(dev, host.default_config(dev)->config, SampleFormat::I16,
                                          make_input_callbacks(
                                              [&](const InputBuffer& buffer) {
                                                  // Keeps the first two stereo frames of the first
                                                  // callback; later callbacks leave them alone.
                                                  if (first.empty()) {
                                                      first.assign(buffer.as<std::int16_t>(),
                                                                   buffer.as<std::int16_t>() + 4);
                                                  }
                                              },
                                              [](const DeviceError&) {}));
    ASSERT_TRUE(stream);
    (*stream)->play();
    host.advance(10ms);
    ASSERT_EQ(first.size(), 4u);
    // Full scale is 32768: 0.5 becomes 16384 and -1.0 becomes -32768, the lowest 16-bit value.
    EXPECT_EQ(first[0], 16384);
    EXPECT_EQ(first[1], -32768);
    EXPECT_EQ(first[2], 16384);
    EXPECT_EQ(first[3], 0);
}

TEST(VirtualAudioHost, ReportsStreamErrorsAndRemovalAndStopsCallingAfterRemoval) {
    VirtualAudioHost host;
    host.add_device(output_device("spk"));
    Recorded rec;
    auto stream = open_constant_output(host, "spk", 0.0f, rec);
    stream->play();
    // No time is advanced before the errors are checked, so both the raised error and the removal
    // must reach the callback during these calls, not at the next period.
    host.raise_stream_error(DeviceKind::Output, "spk", DeviceError{"glitch", 3});
    host.remove_device(DeviceKind::Output, "spk");
    ASSERT_EQ(rec.errors.size(), 2u);
    EXPECT_EQ(rec.errors[0], "glitch (3)");
    EXPECT_EQ(rec.errors[1], "device removed");
    // The stream object still exists and was playing, yet ten periods pass without a callback
    // because its device is gone.
    host.advance(100ms);
    EXPECT_TRUE(rec.sizes.empty());
    EXPECT_FALSE(host.devices(DeviceKind::Output)->size());
}

TEST(VirtualAudioHost, InjectedBuildPlayAndPauseFailuresHappenOnce) {
    VirtualAudioHost host;
    host.add_device(output_device("spk"));
    // The error is armed for one build: the next attempt takes it and the one after succeeds. Play
    // and pause below follow the same pattern.
    host.fail_next_build(DeviceError{"no build", 1});
    Recorded rec;
    AudioDevice dev{DeviceKind::Output, "spk", "spk"};
    auto failed = host.build_output_stream(dev, StreamConfig{}, SampleFormat::F32,
                                           make_output_callbacks([](OutputBuffer&) {}, [](const DeviceError&) {}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "no build");
    auto stream = open_constant_output(host, "spk", 0.0f, rec);
    host.fail_next_play(DeviceError{"no play", 2});
    EXPECT_FALSE(stream->play());
    EXPECT_TRUE(stream->play());
    host.fail_next_pause(DeviceError{"no pause", 3});
    EXPECT_FALSE(stream->pause());
    EXPECT_TRUE(stream->pause());
}

TEST(VirtualAudioHost, MakesNoAllocationWhileCallingStreamsInSteadyState) {
    VirtualAudioHost host;
    host.add_device(output_device("spk"));
    host.add_device(input_device("mic"));
    host.set_input_signal("mic", [](std::uint64_t, std::uint16_t) { return 0.1f; });
    std::uint64_t calls = 0;
    AudioDevice out{DeviceKind::Output, "spk", "spk"};
    AudioDevice in{DeviceKind::Input, "mic", "mic"};
    auto o = host.build_output_stream(out, StreamConfig{}, SampleFormat::F32,
                                      make_output_callbacks([&](OutputBuffer&) { ++calls; }, [](const DeviceError&) {}));
    auto i = host.build_input_stream(in, StreamConfig{}, SampleFormat::F32,
                                     make_input_callbacks([&](const InputBuffer&) { ++calls; }, [](const DeviceError&) {}));
    (*o)->play();
    (*i)->play();
    // Runs one callback per stream before counting begins, so whatever the first period sets up is
    // not held against the steady state.
    host.advance(10ms);
    test::AllocationScope scope;
    host.advance(1s);
    EXPECT_EQ(scope.count(), 0u);
    // Two streams with 101 periods each: one in the 10 ms lead-in and 100 in the counted second.
    EXPECT_EQ(calls, 202u);
}

TEST(VirtualAudioHost, LoopbacksDeliverPushedPacketsOnlyToMatchingClients) {
    VirtualAudioHost host;
    host.set_system_mix_format(MixFormat{6, 44100, 32, true});
    host.add_process(100, 1, "/usr/bin/player");
    // The second argument is the parent process: 101 is a child of 100, so a loopback on 100 must
    // include its audio, while 200 is left out.
    host.add_process(101, 100, "/usr/bin/helper");
    host.add_process(200, 1, "/usr/bin/other");
    auto system = host.open_system_loopback();
    auto app = host.open_process_loopback(100);
    ASSERT_TRUE(system && app);
    EXPECT_EQ((*system)->format().channels, 6);
    EXPECT_EQ((*app)->format().sample_rate, 48000u);

    // Twelve samples across six channels are two frames, and packet sizes are counted in frames.
    // The stereo pair pushed for process 101 is one frame.
    host.push_system_audio(std::vector<float>(12, 0.5f));
    host.push_process_audio(101, {0.25f, 0.25f});  // child of 100
    host.push_process_audio(200, {0.75f, 0.75f});  // unrelated
    EXPECT_EQ(*(*system)->next_packet_size(), 2u);
    EXPECT_EQ(*(*app)->next_packet_size(), 1u);
    auto packet = (*app)->get_packet();
    ASSERT_TRUE(packet);
    EXPECT_FLOAT_EQ(packet->data[0], 0.25f);
    EXPECT_TRUE((*app)->release_packet(1));
    EXPECT_EQ(*(*app)->next_packet_size(), 0u);

    // Hits loopbacks that are already open: the system client still has its two frames waiting,
    // yet asking for the packet size now fails.
    host.fail_loopbacks(DeviceError{"gone", 5});
    EXPECT_FALSE((*system)->next_packet_size());
}

TEST(VirtualAudioHost, VolumeChangesNotifyEachRegistrationUntilItIsReleased) {
    VirtualAudioHost host;
    host.add_device(output_device("spk"));
    auto endpoint = host.endpoint_volume(DeviceKind::Output, "spk");
    ASSERT_TRUE(endpoint);
    // The lookup needs both direction and id to match, so an output's id finds nothing among the
    // inputs.
    EXPECT_FALSE(host.endpoint_volume(DeviceKind::Input, "spk"));
    int notified = 0;
    auto registration = endpoint->register_change_notify([&] { ++notified; });
    ASSERT_TRUE(registration);
    // A change made at the host and the mute made through the endpoint each notify once, giving 2.
    // Muting leaves the level at 0.5.
    host.set_volume_state(DeviceKind::Output, "spk", {0.5f, -6.0f, false});
    EXPECT_TRUE(endpoint->set_mute(true));
    EXPECT_EQ(notified, 2);
    EXPECT_TRUE(*endpoint->mute());
    EXPECT_FLOAT_EQ(*endpoint->master_scalar(), 0.5f);
    // Releases the registration held inside the result, which ends the notifications: the next
    // change leaves the count at 2 and the host reports none registered.
    registration->reset();
    host.set_volume_state(DeviceKind::Output, "spk", {0.7f, -3.0f, false});
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(host.volume_notifications(DeviceKind::Output, "spk"), 0u);
}

}  // namespace
}  // namespace tessel
