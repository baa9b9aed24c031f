// The application context as its users see it: engine requests answered on its audio thread, a pipeline run on its
// audio host with events through its fan-out, the command environment over its own services, and the never-joined
// audio thread finishing after the context is gone.
#include "app/app_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/recording_sink.h"
#include "core/log.h"
#include "engine/control/audio_request.h"
#include "engine/graph_builder.h"
#include "io/device/virtual_device_backend.h"
#include "net/net_receiver.h"
#include "platform/virtual/virtual_audio_host.h"
#include "plugins/plugin_registry.h"
#include "rtc/session/webrtc_runtime.h"
#include "support/eventually.h"

namespace tessel {
namespace {

using test::eventually;

using namespace std::chrono_literals;
using test::edge;
using test::level_meter;
using test::mic;
using test::speaker;

constexpr auto DEADLINE = 10s;

// A virtual machine with one microphone and one speaker, its clock running at wall-clock pace.
std::shared_ptr<VirtualAudioHost> running_virtual_host() {
    auto host = std::make_shared<VirtualAudioHost>();
    VirtualAudioHost::Device out;
    out.kind = DeviceKind::Output;
    out.id = "out";
    out.name = "Speakers";
    host->add_device(out);
    VirtualAudioHost::Device in;
    in.kind = DeviceKind::Input;
    in.id = "in";
    in.name = "Microphone";
    host->add_device(in);
    host->set_input_signal("in", [](std::uint64_t, std::uint16_t) { return 0.25f; });
    host->start_clock();
    return host;
}

// mic -> speaker, mic -> meter.
RuntimeGraph mic_to_speaker() {
    RuntimeGraph g;
    g.inputs = {mic("mic", "Microphone")};
    g.nodes = {level_meter("meter")};
    g.outputs = {speaker("spk", "Speakers")};
    g.edges = {edge("mic", "spk"), edge("mic", "meter")};
    return g;
}

AudioResult start(const AppContext& context, RuntimeGraph graph) {
    return call_audio_thread_result(context.audio_tx(), [&](auto reply) {
        return AudioCommand{AudioCommand::Start{context.app_handle(), "p1", std::move(graph), std::move(reply)}};
    });
}


class AppContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::install();  // what the context would do first; then quiet, as every test here is
        log::set_console(false);
        log::clear_logs();
    }

    AppContextOptions options() {
        AppContextOptions o;
        o.audio_host = host;
        o.realtime_broker = false;
        o.audio_backend = AudioBackend::Virtual;
        return o;
    }

    std::shared_ptr<VirtualAudioHost> host = running_virtual_host();
    std::shared_ptr<test::RecordingSink> events = std::make_shared<test::RecordingSink>();
};

TEST_F(AppContextTest, AnswersEngineRequestsOnItsAudioThread) {
    AppContext context(options());
    EXPECT_EQ(&context.audio_host(), host.get());
    EXPECT_EQ(context.realtime_broker(), nullptr);
    auto running = call_audio_thread<bool>(context.audio_tx(), [](auto reply) {
        return AudioCommand{AudioCommand::IsRunning{std::move(reply)}};
    });
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
}

TEST_F(AppContextTest, HandsCommandsItsOwnServicesAndNoLoopUnlessAskedFor) {
    AppContext context(options());
    auto& env = context.command_environment();
    EXPECT_EQ(&env.host, &context.audio_host());
    EXPECT_EQ(&env.volume_watches, &context.volume_watches());
    EXPECT_EQ(&env.applications, &context.audio_applications());
    EXPECT_EQ(&env.plugins, &context.plugins());
    EXPECT_EQ(&env.net_receivers, &context.net_receivers());
    EXPECT_EQ(&env.net_senders, &context.net_senders());
    EXPECT_EQ(&env.tts_runtime, &context.tts_runtime());
    EXPECT_EQ(&env.executor, &context.executor());
    EXPECT_EQ(env.plugin_editors, &context.plugin_editors());
    EXPECT_EQ(env.auth_manager, nullptr);  // until the account is started
    // The virtual backend has no virtual-device driver.
    EXPECT_EQ(&env.virtual_devices, &context.virtual_devices());
    EXPECT_FALSE(context.virtual_devices().supported());
    EXPECT_EQ(context.main_loop(), nullptr);
}

// The rooms go to the compiled signalling service whatever the environment says (the variables that once named
// another one included); only the options of a test build or the developer tool choose another.
TEST_F(AppContextTest, RoomsGoToTheCompiledSignallingServiceUnlessTheOptionsNameAnother) {
    ::setenv("TESSEL_SIGNALING_URL", "wss://elsewhere.test", 1);
    ::setenv("TESSEL_SIGNALING_CA_FILE", "/tmp/elsewhere-ca.pem", 1);
    {
        AppContext context(options());
        ASSERT_NE(context.command_environment().webrtc, nullptr);
        EXPECT_EQ(context.command_environment().webrtc->signaling.base, "wss://" TESSEL_SIGNALING_HOST);
        EXPECT_EQ(rtc::compiled_signaling_config().tls.extra_ca_file, "");
    }
    ::unsetenv("TESSEL_SIGNALING_URL");
    ::unsetenv("TESSEL_SIGNALING_CA_FILE");
    auto chosen = options();
    chosen.signaling = rtc::signaling_config("wss://127.0.0.1:4443/", "/tmp/test-ca.pem");
    EXPECT_EQ(chosen.signaling->base, "wss://127.0.0.1:4443");
    AppContext context(std::move(chosen));
    EXPECT_EQ(context.command_environment().webrtc->signaling.base, "wss://127.0.0.1:4443");
}

TEST_F(AppContextTest, RunsAPipelineOnItsHostAndEmitsThroughItsFanout) {
    AppContext context(options());
    context.events().add_sink(events);
    ASSERT_TRUE(start(context, mic_to_speaker()).ok());
    EXPECT_EQ(host->open_streams(), 2u);  // the microphone and the speaker
    EXPECT_TRUE(events->wait_for("audio://meter", 1, DEADLINE));
    auto id = call_audio_thread<std::optional<std::string>>(context.audio_tx(), [](auto reply) {
        return AudioCommand{AudioCommand::ActivePipelineId{std::move(reply)}};
    });
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, std::optional<std::string>("p1"));
    ASSERT_TRUE(call_audio_thread_result(context.audio_tx(), [](auto reply) {
                    return AudioCommand{AudioCommand::Stop{std::move(reply)}};
                }).ok());
    EXPECT_EQ(host->open_streams(), 0u);
}

TEST_F(AppContextTest, TheAudioThreadTearsARunningPipelineDownWhenTheContextIsGone) {
    {
        AppContext context(options());
        ASSERT_TRUE(start(context, mic_to_speaker()).ok());
        ASSERT_EQ(host->open_streams(), 2u);
    }
    // No stop request: the last sender went with the context, so the thread releases the devices by itself.
    EXPECT_TRUE(eventually([&] { return host->open_streams() == 0; }));
    EXPECT_TRUE(eventually([] {
        for (const auto& e : log::get_logs())
            if (e.message == "audio thread stopped") return true;
        return false;
    }));
}

// The one device list of every run on the virtual backend (the window, tessel-cmd and --headless alike).
TEST_F(AppContextTest, TheVirtualBackendOffersOneDeviceEachWay) {
    AppContextOptions o;
    o.audio_backend = AudioBackend::Virtual;
    o.realtime_broker = false;
    AppContext context(o);
    for (auto [kind, id] : {std::pair{DeviceKind::Input, "Virtual Microphone"}, std::pair{DeviceKind::Output, "Virtual Speakers"}}) {
        auto devices = context.audio_host().devices(kind);
        ASSERT_TRUE(devices);
        ASSERT_EQ(devices->size(), 1u);
        EXPECT_EQ((*devices)[0].id, id);
        auto fallback = context.audio_host().default_device(kind);
        ASSERT_TRUE(fallback);
        EXPECT_EQ(fallback->id, id);
    }
}

}  // namespace
}  // namespace tessel
