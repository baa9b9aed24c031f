// Checks reading, setting and watching device volumes on the virtual host: mute and clamp rules, the counted
// registry, the error text and one event per change.
#include "io/device/device_volume.h"

#include "platform/virtual/virtual_audio_host.h"
#include "support/eventually.h"
#include "support/recording_emitter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessel {
namespace {

using namespace std::chrono_literals;

struct VolumeFixture : ::testing::Test {
    std::shared_ptr<VirtualAudioHost> host = std::make_shared<VirtualAudioHost>();
    std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
    AppHandle app{emitter};
    void SetUp() override {
        VirtualAudioHost::Device d;
        d.kind = DeviceKind::Output;
        d.id = d.name.emplace("Speakers");
        host->add_device(d);
        d.kind = DeviceKind::Input;
        d.id = d.name.emplace("Mic");
        host->add_device(d);
        host->set_volume_state(DeviceKind::Output, "Speakers", {0.5f, -6.0f, false});
    }
};

TEST_F(VolumeFixture, ReadsMutedAsZeroAndMinus120AndClampsTheScalar) {
    EXPECT_EQ(get_device_volume(*host, DeviceKind::Output, "Speakers"), (DeviceVolume{0.5f, -6.0f}));
    host->set_volume_state(DeviceKind::Output, "Speakers", {0.5f, -6.0f, true});
    EXPECT_EQ(get_device_volume(*host, DeviceKind::Output, "Speakers"), (DeviceVolume{0.0f, -120.0f}));
    host->set_volume_state(DeviceKind::Output, "Speakers", {1.3f, std::nullopt, false});
    EXPECT_EQ(get_device_volume(*host, DeviceKind::Output, "Speakers"), (DeviceVolume{1.0f, std::nullopt}));
    EXPECT_FALSE(get_device_volume(*host, DeviceKind::Input, "Speakers"));
    host->set_volume_state(DeviceKind::Input, "Mic", {0.5f, 0.0f, false, false});
    EXPECT_FALSE(get_device_volume(*host, DeviceKind::Input, "Mic"));
}

TEST_F(VolumeFixture, SettingZeroMutesWithoutTouchingTheLevelAndAboveOneSetsOne) {
    EXPECT_TRUE(set_device_volume(*host, DeviceKind::Output, "Speakers", 0.0f));
    auto state = host->volume_state(DeviceKind::Output, "Speakers");
    EXPECT_TRUE(state.muted);
    EXPECT_EQ(state.scalar, 0.5f);
    EXPECT_TRUE(set_device_volume(*host, DeviceKind::Output, "Speakers", 1.5f));
    state = host->volume_state(DeviceKind::Output, "Speakers");
    EXPECT_FALSE(state.muted);
    EXPECT_EQ(state.scalar, 1.0f);
    EXPECT_FALSE(set_device_volume(*host, DeviceKind::Output, "Nope", 0.5f));
    host->set_volume_state(DeviceKind::Output, "Speakers", {0.5f, 0.0f, false, true, false});
    EXPECT_FALSE(set_device_volume(*host, DeviceKind::Output, "Speakers", 0.5f));
}

TEST_F(VolumeFixture, WatchesAreCountedAndEachChangeSendsOneEvent) {
    VolumeWatchRegistry registry(host);
    ASSERT_TRUE(registry.watch(app, DeviceKind::Output, "Speakers"));
    ASSERT_TRUE(registry.watch(app, DeviceKind::Output, "Speakers"));
    EXPECT_EQ(host->volume_notifications(DeviceKind::Output, "Speakers"), 1u);
    registry.unwatch(DeviceKind::Output, "Speakers");
    registry.unwatch(DeviceKind::Input, "Never watched");

    host->set_volume_state(DeviceKind::Output, "Speakers", {0.5f, -6.0f, true});
    ASSERT_TRUE(emitter->wait_for("audio://device_volume", 1, 10s));
    host->set_volume_state(DeviceKind::Output, "Speakers", {0.5f, -6.0f, true});  // same value again
    host->set_volume_state(DeviceKind::Output, "Speakers", {0.75f, -2.5f, false});
    // One watch thread handles the changes in order: once the last change's event is out, an event for the repeated
    // value would already be there too.
    ASSERT_TRUE(test::eventually([&] {
        auto sent = emitter->named("audio://device_volume");
        return !sent.empty() && sent.back().payload["scalar"] == 0.75;
    }));
    auto events = emitter->named("audio://device_volume");
    ASSERT_EQ(events.size(), 2u);
    // The front-end receives the members in the event's own order.
    EXPECT_EQ(events[0].text, R"({"kind":"output","name":"Speakers","scalar":0.0,"db":-120.0})");
    EXPECT_EQ(events[1].payload["scalar"], 0.75);

    registry.unwatch(DeviceKind::Output, "Speakers");
    EXPECT_EQ(host->volume_notifications(DeviceKind::Output, "Speakers"), 0u);
    host->set_volume_state(DeviceKind::Output, "Speakers", {0.1f, -20.0f, false});
    // A change of another watched device, handled after the one above by the same thread, marks when the watch thread
    // has seen everything before it.
    ASSERT_TRUE(registry.watch(app, DeviceKind::Input, "Mic"));
    host->set_volume_state(DeviceKind::Input, "Mic", {0.25f, -12.0f, false});
    ASSERT_TRUE(emitter->wait_for("audio://device_volume", 3, 10s));
    events = emitter->named("audio://device_volume");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].payload["name"], "Mic");
}

// The virtual host, except that the watch thread's volume reads can be held at a gate: a test decides when a
// notification's handling reads the device.
class GatedHost final : public AudioHost {
public:
    explicit GatedHost(std::shared_ptr<VirtualAudioHost> inner) : inner_(std::move(inner)) {}

    // The next volume read from another thread waits until release(); held() is true while it waits.
    void hold_next_read() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    bool held() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            armed_ = false;
        }
        changed_.notify_all();
    }

    std::unique_ptr<EndpointVolume> endpoint_volume(DeviceKind kind, std::string_view name) override {
        if (std::this_thread::get_id() != owner_) {
            std::unique_lock lock(mutex_);
            if (armed_) {
                waiting_ = true;
                changed_.wait(lock, [&] { return !armed_; });
                waiting_ = false;
            }
        }
        return inner_->endpoint_volume(kind, name);
    }
    Expected<std::vector<AudioDevice>, DeviceError> devices(DeviceKind kind) override { return inner_->devices(kind); }
    Expected<AudioDevice, DeviceError> default_device(DeviceKind kind) override { return inner_->default_device(kind); }
    Expected<DeviceConfig, DeviceError> default_config(const AudioDevice& device) override {
        return inner_->default_config(device);
    }
    Expected<std::unique_ptr<AudioStream>, DeviceError> build_input_stream(
        const AudioDevice& device, const StreamConfig& config, SampleFormat format,
        std::unique_ptr<InputCallbacks> callbacks) override {
        return inner_->build_input_stream(device, config, format, std::move(callbacks));
    }
    Expected<std::unique_ptr<AudioStream>, DeviceError> build_output_stream(
        const AudioDevice& device, const StreamConfig& config, SampleFormat format,
        std::unique_ptr<OutputCallbacks> callbacks) override {
        return inner_->build_output_stream(device, config, format, std::move(callbacks));
    }
    Expected<std::unique_ptr<CaptureClient>, DeviceError> open_system_loopback() override {
        return inner_->open_system_loopback();
    }
    Expected<std::unique_ptr<CaptureClient>, DeviceError> open_process_loopback(std::uint32_t process_id) override {
        return inner_->open_process_loopback(process_id);
    }
    Expected<std::vector<AudioSession>, DeviceError> audio_sessions() override { return inner_->audio_sessions(); }
    std::optional<std::string> process_image_path(std::uint32_t process_id) override {
        return inner_->process_image_path(process_id);
    }
    std::optional<IconImage> application_icon(const ApplicationImage& image) override {
        return inner_->application_icon(image);
    }

private:
    std::shared_ptr<VirtualAudioHost> inner_;
    const std::thread::id owner_ = std::this_thread::get_id();
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool waiting_ = false;
};

TEST_F(VolumeFixture, NothingIsSentForADeviceAfterItsLastUnwatch) {
    auto gated = std::make_shared<GatedHost>(host);
    VolumeWatchRegistry registry(gated);
    ASSERT_TRUE(registry.watch(app, DeviceKind::Output, "Speakers"));
    ASSERT_TRUE(registry.watch(app, DeviceKind::Input, "Mic"));

    // A change is notified while watched; its handling is held before it reads the device. Meanwhile the device is
    // unwatched and changed again, and a second notification waits behind the held one.
    gated->hold_next_read();
    host->set_volume_state(DeviceKind::Output, "Speakers", {0.75f, -2.5f, false});
    ASSERT_TRUE(test::eventually([&] { return gated->held(); }));
    host->set_volume_state(DeviceKind::Output, "Speakers", {0.6f, -4.0f, false});
    registry.unwatch(DeviceKind::Output, "Speakers");
    host->set_volume_state(DeviceKind::Output, "Speakers", {0.1f, -20.0f, false});
    gated->release();

    // A later change of a watched device marks when the watch thread has handled everything before it.
    host->set_volume_state(DeviceKind::Input, "Mic", {0.25f, -12.0f, false});
    ASSERT_TRUE(emitter->wait_for("audio://device_volume", 1, 10s));
    ASSERT_TRUE(test::eventually([&] {
        auto sent = emitter->named("audio://device_volume");
        return !sent.empty() && sent.back().payload["name"] == "Mic";
    }));
    const auto events = emitter->named("audio://device_volume");
    ASSERT_EQ(events.size(), 1u) << events.front().text;
    EXPECT_EQ(events[0].payload["name"], "Mic");
}

TEST_F(VolumeFixture, WatchingAMissingDeviceFailsAndLeavesNoEntry) {
    VolumeWatchRegistry registry(host);
    auto result = registry.watch(app, DeviceKind::Output, "Headphones");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "audio device error: device Headphones reports no Output volume changes");
    EXPECT_EQ(registry.watch_count(DeviceKind::Output, "Headphones"), 0u);
    host->set_volume_state(DeviceKind::Input, "Mic", {0.5f, 0.0f, false, true, true, false});
    EXPECT_EQ(registry.watch(app, DeviceKind::Input, "Mic").error().display(),
              "audio device error: device Mic reports no Input volume changes");
}

}  // namespace
}  // namespace tessel
