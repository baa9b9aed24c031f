// Checks the PulseAudio host against a private daemon: device lists and formats, tones through output and input
// streams, loopbacks of the whole output and of one process, volume notifications, and a sink that vanishes.
#include "platform/pulse/pulse_audio_host.h"

#include "io/device/sample_conversion.h"
#include "support/pulse_server.h"
#include "support/tone_analysis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace tessel {
namespace {

using namespace std::chrono_literals;
using test::PulseServer;

// Fixture that gives each test a fresh private daemon and a host made after it is up. The tests
// assume the daemon's fixed set of sinks and sources, so the changes one test makes, such as
// unloading a sink or setting a volume, do not reach the next.
class PulseHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // A null server means the start failed, and the text in why becomes the failure message.
        // ASSERT in SetUp also keeps the test body from running without a server.
        server_ = PulseServer::start(&why);
        ASSERT_TRUE(server_) << why;
        host_ = make_pulse_audio_host();
    }
    void TearDown() override {
        // The host goes before the server, so it is released while its daemon still exists. A test
        // that keeps streams in locals has dropped them by now, because its body ends before
        // TearDown.
        host_.reset();
        server_.reset();
    }

    AudioDevice device(DeviceKind kind, const std::string& name) {
        auto list = host_->devices(kind);
        EXPECT_TRUE(list);
        for (const auto& d : *list) {
            if (d.name == name) return d;
        }
        // A function that returns a value cannot use ASSERT, so this marks the test as failed and
        // hands back an empty device; the calling test keeps running.
        ADD_FAILURE() << "no device " << name;
        return {};
    }

    // Records a monitor source as mono float with parec until its last half second is audible (at most 6 s).
    std::vector<float> record_monitor(const std::string& source, int rate) {
        const std::string path = server_->folder() + "/rec.raw";
        // The redirection needs a shell, and exec then replaces that shell with parec, so pid
        // names the recorder itself and not a wrapper around it.
        pid_t pid = server_->spawn({"sh", "-c",
                                    "exec parec -d " + source + " --format=float32le --channels=1 --rate=" +
                                        std::to_string(rate) + " --raw --latency-msec=20 > '" + path + "'"});
        std::vector<float> out;
        const std::size_t half_second = std::size_t(rate) / 2;
        // 60 rounds of 100 ms make the 6 s limit. On a timeout the samples gathered so far are
        // still returned, so callers must check the size before they take a tail.
        for (int i = 0; i < 60; ++i) {
            std::this_thread::sleep_for(100ms);
            // Each round rereads the growing file from its start, so the samples of the round
            // before must go first or they would be counted twice.
            out.clear();
            std::ifstream in(path, std::ios::binary);
            // A float that parec has only half written fails the read and ends the loop; the next
            // round reads it whole.
            float s;
            while (in.read(reinterpret_cast<char*>(&s), sizeof s)) out.push_back(s);
            // The size test comes first because end() - half_second would otherwise point before
            // the start. The level 0.3 fits a sine of amplitude 0.5, whose RMS is 0.5 / 1.414 =
            // 0.354, so a window that still holds much start-up silence does not pass.
            if (out.size() > half_second && test::rms({out.end() - half_second, out.end()}) > 0.3) break;
        }
        PulseServer::stop_process(pid);
        return out;
    }

    std::unique_ptr<PulseServer> server_;
    std::shared_ptr<AudioHost> host_;
};

// Generates a sine into whatever format the stream has.
struct SineOutput {
    // rate must be the stream's real rate and channels its real channel count, or the tone comes
    // out at another pitch: 440 Hz computed for 44100 but played at 48000 would sound at about 479
    // Hz.
    double hz;
    double rate;
    std::uint16_t channels;
    // Kept from one callback to the next, so the sine runs on across buffer borders without a jump
    // that would smear its spectrum.
    double phase = 0.0;
    std::vector<float> scratch = std::vector<float>(65536);
    std::atomic<int>* errors;
    void operator()(OutputBuffer& buffer) {
        // The tests pass {} for scratch, which replaces the default size with an empty vector, so
        // the first callback allocates here; later ones do so only for a larger buffer.
        if (scratch.size() < buffer.samples) scratch.resize(buffer.samples);
        // samples counts every channel, so i moves one frame at a time. At 440 Hz and 44100 the
        // phase grows by about 0.0627 per frame, which gives a cycle of about 100 frames.
        for (std::size_t i = 0; i < buffer.samples; i += channels) {
            const float v = 0.5f * float(std::sin(phase));
            phase += 2.0 * M_PI * hz / rate;
            // The second bound keeps a buffer that ends in the middle of a frame from writing past
            // its last sample.
            for (std::size_t c = 0; c < channels && i + c < buffer.samples; ++c) scratch[i + c] = v;
        }
        // The tone is made as float and converted last, so the same generator serves the I16
        // default of the 44.1 kHz sink and streams opened as F32.
        convert_f32_to_output(scratch.data(), buffer);
    }
};

TEST_F(PulseHostTest, ListsSinksAndNonMonitorSourcesWithTheirDefaultFormats) {
    auto outputs = host_->devices(DeviceKind::Output);
    ASSERT_TRUE(outputs) << outputs.error().display();
    ASSERT_EQ(outputs->size(), 2u);
    EXPECT_EQ((*outputs)[0].name, PulseServer::SINK_48K);
    EXPECT_EQ((*outputs)[1].name, PulseServer::SINK_44K);
    auto inputs = host_->devices(DeviceKind::Input);
    ASSERT_TRUE(inputs);
    std::vector<std::string> names;
    for (const auto& d : *inputs) names.push_back(d.name.value_or("?"));
    // The whole list is compared, so a monitor source among the inputs fails the test, and so does
    // a changed order.
    EXPECT_EQ(names, (std::vector<std::string>{PulseServer::SOURCE, PulseServer::MIC}));

    auto f48 = host_->default_config((*outputs)[0]);
    ASSERT_TRUE(f48);
    EXPECT_EQ(f48->config.sample_rate, 48000u);
    EXPECT_EQ(f48->config.channels, 2);
    EXPECT_EQ(f48->sample_format, SampleFormat::F32);
    auto f44 = host_->default_config((*outputs)[1]);
    ASSERT_TRUE(f44);
    EXPECT_EQ(f44->config.sample_rate, 44100u);
    EXPECT_EQ(f44->sample_format, SampleFormat::I16);
    EXPECT_EQ(host_->default_device(DeviceKind::Output)->name, PulseServer::SINK_48K);

    // A device that does not exist must come back as an error value with the server's own text,
    // not as a made-up default format.
    auto missing = host_->default_config(AudioDevice{DeviceKind::Output, "nope", "nope"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "No such entity (5)");
}

TEST_F(PulseHostTest, AnOutputStreamPlaysAToneThatTheSinkMonitorHears) {
    // This sink defaults to I16, so the test also covers the conversion from the float tone to the
    // device format.
    AudioDevice sink = device(DeviceKind::Output, PulseServer::SINK_44K);
    auto config = host_->default_config(sink);
    ASSERT_TRUE(config);
    std::atomic<int> errors{0};
    auto stream = host_->build_output_stream(
        sink, config->config, config->sample_format,
        make_output_callbacks(SineOutput{440.0, 44100.0, config->config.channels, 0.0, {}, &errors},
                              [&](const DeviceError&) { ++errors; }));
    ASSERT_TRUE(stream) << stream.error().display();
    ASSERT_TRUE((*stream)->play());
    // Blocks until the tone is heard or the limit passes, while the stream keeps playing through
    // its callback.
    auto recorded = record_monitor(std::string(PulseServer::SINK_44K_ID) + ".monitor", 44100);
    ASSERT_GT(recorded.size(), 22050u);
    // The last 22050 samples are half a second at 44100 Hz. Taking the end skips the silence
    // recorded before the tone reached the monitor.
    std::vector<float> tail(recorded.end() - 22050, recorded.end());
    EXPECT_GT(test::tone_amplitude(tail, 44100, 440), 0.3) << test::estimate_frequency(tail, 44100);
    // In half a second 440 Hz makes 220 whole cycles and 450 Hz makes 225, so a steady 440 Hz tone
    // leaves almost nothing at 450. Noise or a shifted pitch would show here.
    EXPECT_LT(test::tone_amplitude(tail, 44100, 450), 0.1);
    EXPECT_GT(test::rms(tail), 0.3);
    EXPECT_TRUE((*stream)->pause());
    EXPECT_EQ(errors.load(), 0);
}

TEST_F(PulseHostTest, AnInputStreamCapturesATonePlayedIntoTheSinkItHears) {
    AudioDevice mic = device(DeviceKind::Input, PulseServer::MIC);
    auto config = host_->default_config(mic);
    ASSERT_TRUE(config);
    std::mutex mutex;
    std::vector<float> captured;
    // F32 is requested whatever the default format is, because the callback reads the buffer as
    // float.
    auto stream = host_->build_input_stream(
        mic, config->config, SampleFormat::F32,
        make_input_callbacks(
            [&](const InputBuffer& buffer) {
                std::lock_guard lock(mutex);
                // Stepping by the channel count keeps the first channel of each frame, so captured
                // is mono and 24000 entries are half a second at 48 kHz.
                for (std::size_t i = 0; i < buffer.samples; i += config->config.channels) {
                    captured.push_back(buffer.as<float>()[i]);
                }
            },
            [](const DeviceError&) {}));
    ASSERT_TRUE(stream) << stream.error().display();
    ASSERT_TRUE((*stream)->play());
    // The tone lasts 8 s and the wait below at most 6 s, so the player does not run dry while the
    // test is still listening.
    pid_t player = server_->spawn(
        {"paplay", "--latency-msec=20", "-d", PulseServer::SINK_48K_ID, server_->tone_file(440, 8)});
    // Monitors of the null sink start delivering a moment after the player starts.
    auto audible = [&] {
        // The callback appends to captured while this runs, and push_back may move the storage, so
        // size and iterators are taken under the same lock.
        std::lock_guard lock(mutex);
        return captured.size() > 24000 && test::rms({captured.end() - 24000, captured.end()}) > 0.3;
    };
    for (int i = 0; i < 60 && !audible(); ++i) std::this_thread::sleep_for(100ms);
    // The stream ends before the tail is copied, since that copy reads captured without the lock.
    stream->reset();
    PulseServer::stop_process(player);
    // Tells a tone that was heard from a wait that ran out, and guarantees more than 24000 samples
    // for the subtraction below.
    ASSERT_TRUE(audible());
    std::vector<float> tail(captured.end() - 24000, captured.end());
    EXPECT_GT(test::tone_amplitude(tail, 48000, 440), 0.3) << test::estimate_frequency(tail, 48000);
    EXPECT_LT(test::tone_amplitude(tail, 48000, 450), 0.1);
}

TEST_F(PulseHostTest, UnloadingASinkWhileItPlaysReportsOneStreamError) {
    AudioDevice sink = device(DeviceKind::Output, PulseServer::SINK_44K);
    std::atomic<int> errors{0};
    std::mutex mutex;
    std::string text;
    auto stream = host_->build_output_stream(
        sink, StreamConfig{44100, 2, std::nullopt}, SampleFormat::F32,
        make_output_callbacks(SineOutput{440.0, 44100.0, 2, 0.0, {}, &errors}, [&](const DeviceError& e) {
            std::lock_guard lock(mutex);
            // The text is stored before the counter rises, so a test that sees a nonzero count
            // knows the text has been written.
            text = e.display();
            ++errors;
        }));
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->play());
    // Gives the stream time to be playing, so that the sink vanishes under a running stream and
    // not during its set-up.
    std::this_thread::sleep_for(200ms);
    // unload-module is given the module's index here. The sink's name appears among its module's
    // arguments, and the first column of that line is the index.
    const std::string module =
        server_->output("pactl list short modules | grep 'sink_name=" + std::string(PulseServer::SINK_44K_ID) +
                        "' | cut -f1");
    ASSERT_FALSE(module.empty());
    ASSERT_EQ(server_->run("pactl unload-module " + module), 0);
    // The loss arrives asynchronously, so the test polls up to a limit and a missing report fails
    // the count below instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (errors.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms);  // time for a second, wrong error to show
    EXPECT_EQ(errors.load(), 1);
    std::lock_guard lock(mutex);
    EXPECT_FALSE(text.empty());
}

// Drains a capture client until its last half second is audible (or 6 s pass); returns its first channel.
std::vector<float> drain(CaptureClient& client) {
    std::vector<float> out;
    // Packets are interleaved, so frame f starts at f * channels; with two channels, frame 3
    // starts at index 6.
    const auto channels = client.format().channels;
    const auto end = std::chrono::steady_clock::now() + 6s;
    const std::size_t half_second = client.format().sample_rate / 2;
    // The size is tested before the level, so the window never reaches before the start of out. A
    // caller must still check the size, because the time limit can end the loop with less than
    // half a second.
    while (std::chrono::steady_clock::now() < end &&
           (out.size() < half_second || test::rms({out.end() - half_second, out.end()}) < 0.3)) {
        std::this_thread::sleep_for(10ms);
        // Takes everything that is queued before sleeping again, so packets do not pile up between
        // rounds. An error ends only this inner loop, and the next round tries again.
        for (;;) {
            auto size = client.next_packet_size();
            if (!size || *size == 0) break;
            auto packet = client.get_packet();
            if (!packet) break;
            for (std::uint32_t f = 0; f < packet->frames; ++f) {
                // A silent packet, or one without data, still counts as frames of zeros, which
                // keeps the length of out in step with time.
                out.push_back(packet->data && !packet->silent ? packet->data[std::size_t{f} * channels] : 0.0f);
            }
            // Each packet is handed back with its full frame count before the next one is asked
            // for.
            client.release_packet(packet->frames);
        }
    }
    return out;
}

TEST_F(PulseHostTest, SystemLoopbackHearsWhatPlaysOnTheDefaultSink) {
    auto loopback = host_->open_system_loopback();
    ASSERT_TRUE(loopback) << loopback.error().display();
    EXPECT_EQ((*loopback)->format().sample_rate, 48000u);
    EXPECT_EQ((*loopback)->format().channels, 2);
    ASSERT_TRUE((*loopback)->start());
    // No sink is named, so the player goes to the default one, which is the sink the loopback
    // listens to. The loopback is already started, so it catches the tone from its beginning.
    pid_t player = server_->spawn({"paplay", "--latency-msec=20", server_->tone_file(440, 8)});
    auto heard = drain(**loopback);
    PulseServer::stop_process(player);
    ASSERT_GE(heard.size(), 24000u);
    std::vector<float> tail(heard.end() - 24000, heard.end());
    EXPECT_GT(test::tone_amplitude(tail, 48000, 440), 0.3) << test::estimate_frequency(tail, 48000);
    EXPECT_LT(test::tone_amplitude(tail, 48000, 450), 0.1);
}

TEST_F(PulseHostTest, ProcessLoopbackHearsOnlyThatProcessAndListsItsSession) {
    pid_t first = server_->spawn({"paplay", "--latency-msec=20", server_->tone_file(440, 8)});
    pid_t second = server_->spawn({"paplay", "--latency-msec=20", server_->tone_file(1000, 8)});
    // Both players connect within a moment; a loaded machine may take longer than any fixed sleep.
    std::vector<std::uint32_t> pids;
    // Looks in pids as last filled, so it must be called after the list is refreshed.
    auto listed = [&](pid_t pid) { return std::find(pids.begin(), pids.end(), std::uint32_t(pid)) != pids.end(); };
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        auto sessions = host_->audio_sessions();
        ASSERT_TRUE(sessions) << sessions.error().display();
        pids.clear();
        for (const auto& s : *sessions) pids.push_back(s.process_id);
        // The loop also ends at the deadline without both players; the two checks below then say
        // which one is missing.
        if ((listed(first) && listed(second)) || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(std::find(pids.begin(), pids.end(), std::uint32_t(first)), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), std::uint32_t(second)), pids.end());
    auto path = host_->process_image_path(std::uint32_t(first));
    ASSERT_TRUE(path);
    // The shell may find paplay through a symbolic link, while the host reports the resolved file,
    // so the expected path is resolved too. The newline is removed because it would become part of
    // the file name.
    EXPECT_EQ(*path, std::filesystem::canonical(server_->output("command -v paplay | tr -d '\\n'")).string());

    auto loopback = host_->open_process_loopback(std::uint32_t(first));
    ASSERT_TRUE(loopback) << loopback.error().display();
    EXPECT_EQ((*loopback)->format().sample_rate, 48000u);
    ASSERT_TRUE((*loopback)->start());
    auto heard = drain(**loopback);
    PulseServer::stop_process(first);
    PulseServer::stop_process(second);
    ASSERT_GE(heard.size(), 24000u);
    std::vector<float> tail(heard.end() - 24000, heard.end());
    EXPECT_GT(test::tone_amplitude(tail, 48000, 440), 0.3);
    // Both players run at once on the same sink, so the 1000 Hz tone would be present in a capture
    // of the whole output. Its absence shows that the capture is limited to the first process.
    EXPECT_LT(test::tone_amplitude(tail, 48000, 1000), 0.01);
}

TEST_F(PulseHostTest, EndpointVolumeReadsSetsAndNotifies) {
    auto endpoint = host_->endpoint_volume(DeviceKind::Output, PulseServer::SINK_48K);
    ASSERT_TRUE(endpoint);
    // The kind must match as well: a sink's name finds nothing among the inputs, and neither does
    // the id of its monitor source.
    EXPECT_FALSE(host_->endpoint_volume(DeviceKind::Input, PulseServer::SINK_48K));
    EXPECT_FALSE(host_->endpoint_volume(DeviceKind::Input, std::string(PulseServer::SINK_48K_ID) + ".monitor"));
    std::atomic<int> notified{0};
    auto registration = endpoint->register_change_notify([&] { ++notified; });
    ASSERT_TRUE(registration) << registration.error().display();
    ASSERT_EQ(server_->run("pactl set-sink-volume " + std::string(PulseServer::SINK_48K_ID) + " 50%"), 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (notified.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // One change may be notified more than once, so only a lower bound is checked.
    EXPECT_GE(notified.load(), 1);
    EXPECT_NEAR(*endpoint->master_scalar(), 0.5f, 0.001f);
    // PulseAudio's volume scale is cubic: 50% gives a gain of 0.5 cubed = 0.125, and 20 *
    // log10(0.125) = -18.06 dB.
    EXPECT_NEAR(*endpoint->master_db(), -18.06f, 0.05f);
    EXPECT_FALSE(*endpoint->mute());
    ASSERT_TRUE(endpoint->set_mute(true));
    EXPECT_TRUE(*endpoint->mute());
    ASSERT_TRUE(endpoint->set_master_scalar(0.25f));
    // Read back through pactl and not through the endpoint, so the test sees that the value
    // reached the server.
    EXPECT_NE(server_->output("pactl get-sink-volume " + std::string(PulseServer::SINK_48K_ID)).find("25%"),
              std::string::npos);
    // Dropping the registration ends the notifications. The count is taken after that, and the
    // next volume change must leave it as it is.
    registration->reset();
    const int before = notified.load();
    server_->run("pactl set-sink-volume " + std::string(PulseServer::SINK_48K_ID) + " 70%");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(notified.load(), before);
}

}  // namespace
}  // namespace tessel
