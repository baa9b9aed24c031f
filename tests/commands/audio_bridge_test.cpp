// The audio-thread bridge's four failure texts with a slow, ended, dying and throwing audio thread, and a start that
// answers after the bridge gave up: the change is still made and the late start is announced.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "command_harness.h"
#include "commands/audio_bridge.h"
#include "fake_audio_thread.h"

namespace tessel::commands {
namespace {

using nlohmann::json;
using test::CommandHarness;
using test::FakeAudioThread;
using namespace std::chrono_literals;

// Arguments for set_input_volume. 0.5 has an exact binary form, so the timeout test can compare
// the applied scalar as the text "0.500000".
const json SETTER = {{"nodeId", "mic"}, {"scalar", 0.5}};

// One microphone joined to one speaker by a single edge, ch1 to ch1: a graph to pass to the
// commands that need one.
json tiny_graph() {
    return json::parse(R"({"nodes":[{"id":"mic","kind":"microphone","data":{"deviceId":"Mic"}},
        {"id":"spk","kind":"speaker","data":{"deviceId":"Out"}}],
        "edges":[{"id":"e","source":"mic","sourceHandle":"ch1","target":"spk","targetHandle":"ch1"}]})");
}

TEST(AudioBridge, AnEndedAudioThreadIsGoneAtOnce) {
    auto [sender, receiver] = make_command_channel<AudioCommand>();
    // The receiving end is closed before the harness gets the sender, so no request can be taken
    // up and the expected text is "gone", not "reply lost".
    receiver.close();
    CommandHarness harness(sender);
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"set_input_volume", SETTER}, {"is_pipeline_running", {}}, {"stop_pipeline", {}}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(harness.err(name, args), "audio stream error: audio thread is gone");
    }
    // stop_pipeline was among the failed commands, and a stop that did not reach the audio thread
    // must not be announced as a state change.
    EXPECT_TRUE(harness.events->named("audio://state").empty());
}

TEST(AudioBridge, ARequestDroppedUnansweredIsLostAndAThreadThatDiedIsGoneAfterwards) {
    // The thread takes one request, drops it unanswered (as a panic while handling it would) and ends.
    auto [sender, receiver] = make_command_channel<AudioCommand>();
    // The closure owns the receiver, so the channel's receiving end lives on this thread alone; it
    // is mutable because receiving and closing work on that captured object.
    std::thread dying([rx = std::move(receiver)]() mutable {
        auto first = rx.receive();
        // Destroying the command destroys its reply sender too. This comes before the close, so
        // the caller sees a request that was accepted and then lost.
        first.reset();
        rx.close();
    });
    CommandHarness harness(sender);
    EXPECT_EQ(harness.err("set_input_volume", SETTER), "audio stream error: audio thread reply lost");
    // Joining guarantees that close() has run. Without it the second request could still find the
    // channel open and fail with another text.
    dying.join();
    EXPECT_EQ(harness.err("output_latency_ms"), "audio stream error: audio thread is gone");
}

TEST(AudioBridge, AJobThatThrowsIsATaskFailure) {
    async::Executor executor(1);
    FakeAudioThread audio;
    const AppState state{audio.sender()};
    // The error's display text, or "ok".
    auto request = [&]() -> boost::asio::awaitable<std::string> {
        // The builder throws instead of returning, so there is no command to send. The caller gets
        // the fixed "audio request task failed" text, without the exception's own message.
        auto sent = send_audio_request<bool>(state, executor.blocking(), [](ReplySender<bool>) -> AudioCommand {
            throw std::runtime_error("cannot build the request");
        });
        auto reply = co_await std::move(sent);
        co_return reply ? std::string("ok") : reply.error().display();
    };
    // The coroutine reaches its captures through the closure, so the lambda has to be a named
    // local that outlives the future's completion.
    auto future = boost::asio::co_spawn(executor.tasks(), request(), boost::asio::use_future);
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), "audio stream error: audio request task failed");
}

TEST(AudioBridge, ABusyAudioThreadTimesOutAfterFiveSecondsYetAppliesTheRequestAndAnnouncesALateStart) {
    std::vector<std::string> applied;
    std::mutex mutex;
    // The handler refers to the object it is being passed to. That works because it touches audio
    // only when a command arrives, after construction.
    FakeAudioThread audio([&](AudioCommand& command) {
        // Blocks before the command is looked at, so a closed gate delays both the recorded change
        // and the answer.
        audio.wait_gate();
        {
            // The handler fills the list while the test thread later reads it, so both sides take
            // this mutex.
            std::lock_guard lock(mutex);
            if (std::holds_alternative<AudioCommand::Start>(command.message)) applied.push_back("start");
            if (auto* volume = std::get_if<AudioCommand::SetInputVolume>(&command.message))
                applied.push_back("volume " + std::to_string(volume->scalar));
        }
        // Answers only after recording, so once the late start is announced, "start" is already in
        // the list.
        test::answer_idle(command);
    });
    CommandHarness harness(audio.sender());
    // Closed before either request is sent; otherwise the thread could answer one of them within
    // the limit.
    audio.close_gate();
    const auto began = std::chrono::steady_clock::now();
    auto start = harness.start("start_pipeline", json{{"pipelineId", "late one"}, {"graph", tiny_graph()}});
    auto volume = harness.start("set_input_volume", SETTER);
    ASSERT_EQ(start.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(volume.wait_for(10s), std::future_status::ready);
    // The lower bound shows that the bridge really waited its 5 seconds and did not fail early
    // with the same text.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 5s);
    // The texts are unchanged; beside them the replies say the request timed out, so the front-end need not read it
    // out of the text.
    for (const auto& reply : {start.get(), volume.get()}) {
        EXPECT_EQ(reply.error_text(), "audio stream error: audio thread did not respond within 5s");
        EXPECT_EQ(reply.facts_json, R"({"timedOut":true})");
    }
    // The thread is still held at the gate, so nothing has started and nothing may be announced
    // yet.
    EXPECT_TRUE(harness.events->named("audio://state").empty());

    audio.open_gate();
    ASSERT_TRUE(harness.events->wait_for("audio://state", 1));
    // The caller already has its timeout error, yet the event still carries the pipelineId of that
    // request.
    EXPECT_EQ(harness.events->named("audio://state")[0].text, R"({"kind":"started","pipelineId":"late one"})");
    // Both requests were carried out once the thread reached them (in whichever order they arrived).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (audio.handled() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Still needed after the wait above, which can also end on its deadline while the handler is
    // writing.
    std::lock_guard lock(mutex);
    std::sort(applied.begin(), applied.end());
    EXPECT_EQ(applied, (std::vector<std::string>{"start", "volume 0.500000"}));
}

TEST(AudioBridge, RepliesThatAreErrorsPassUnprefixed) {
    FakeAudioThread audio([](AudioCommand& command) {
        // Start and Reconcile are refused with an error value. Each branch returns at once, so the
        // command does not go on to answer_idle for a second answer.
        if (auto* start = std::get_if<AudioCommand::Start>(&command.message)) {
            start->reply.send(AudioError::already_running());
            return;
        }
        if (auto* reconcile = std::get_if<AudioCommand::Reconcile>(&command.message)) {
            reconcile->reply.send(AudioError::not_running());
            return;
        }
        test::answer_idle(command);
    });
    CommandHarness harness(audio.sender());
    const auto start = harness.call("start_pipeline", json{{"pipelineId", "p"}, {"graph", tiny_graph()}});
    // The audio thread's own error comes through as it is, without the "audio stream error: " that
    // the bridge's own failures carry.
    EXPECT_EQ(start.error_text(), "already running");
    EXPECT_EQ(start.facts_json, "");
    const auto reconcile = harness.call("reconcile_pipeline", json{{"graph", tiny_graph()}});
    EXPECT_EQ(reconcile.error_text(), "not running");
    // Unlike "already running", which has no facts, this refusal also sets a flag that a caller
    // can test without parsing the text.
    EXPECT_EQ(reconcile.facts_json, R"({"notRunning":true})");
    EXPECT_TRUE(harness.events->named("audio://state").empty());
}

}  // namespace
}  // namespace tessel::commands
