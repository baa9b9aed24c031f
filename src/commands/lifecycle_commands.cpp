// start_pipeline, stop_pipeline and reconcile_pipeline: validate, ask the audio thread through the bridge, and
// announce a start or a stop with PIPELINE_STATE_EVENT before replying. A start that answers only after the bridge gave
// up is still announced, so the front-end does not believe nothing runs while audio plays.
#include <chrono>
#include <memory>

#include "commands/audio_bridge.h"
#include "commands/command_bodies.h"
#include "commands/pipeline_state_event.h"
#include "core/log.h"
#include "graph/build_runtime_graph.h"

namespace tessel::commands {

namespace {

using boost::asio::awaitable;

// How long a start that missed the bridge's time-out is still awaited for its late announcement.
constexpr std::chrono::minutes LATE_START_WAIT{5};

// The Start request with the bridge's texts; on a time-out the reply is awaited on, and a late success announced.
Expected<AudioResult, AudioError> call_start(const AudioCommandSender& sender, async::BlockingPool& pool, AppHandle app,
                                             std::string pipeline_id, RuntimeGraph graph) {
    auto [reply_tx, reply_rx] = make_reply_channel<AudioResult>();
    AudioCommand command{AudioCommand::Start{app, pipeline_id, std::move(graph), std::move(reply_tx)}};
    if (sender.send(std::move(command)).has_value()) return Unexpected(AudioError::stream("audio thread is gone"));
    auto outcome = reply_rx.wait_until(std::chrono::steady_clock::now() + AUDIO_REPLY_TIMEOUT);
    if (auto* reply = std::get_if<AudioResult>(&outcome)) return std::move(*reply);
    if (std::get<ReplyFailure>(outcome) == ReplyFailure::Lost) return Unexpected(AudioError::stream("audio thread reply lost"));
    auto late = std::make_shared<ReplyReceiver<AudioResult>>(std::move(reply_rx));
    pool.submit([late, app, pipeline_id] {
        auto answer = late->wait_until(std::chrono::steady_clock::now() + LATE_START_WAIT);
        const auto* reply = std::get_if<AudioResult>(&answer);
        if (reply == nullptr || !reply->ok()) return;
        log::info(COMMANDS_LOG_TARGET, "pipeline started after the start request timed out");
        app.emit(PIPELINE_STATE_EVENT, pipeline_started_payload(pipeline_id));
    });
    return Unexpected(AudioError::timed_out("audio thread did not respond within " +
                                            std::to_string(AUDIO_REPLY_TIMEOUT.count()) + "s"));
}

awaitable<CommandOutcome> start_pipeline(CommandCall& call) {
    const std::string& pipeline_id = call.args.text("pipelineId");
    const GraphSpec& graph = call.args.get<GraphSpec>("graph");
    // Microphone access needs no request on this platform.
    log::info(COMMANDS_LOG_TARGET, "starting pipeline", {log::field("nodes", graph.nodes.size())});
    auto runtime = build_runtime_graph(graph, {});
    if (!runtime) co_return reply_audio_error(runtime.error());
    auto job = [sender = call.state().audio_tx, &pool = call.executor().blocking(), app = call.app, pipeline_id,
                runtime = std::move(*runtime)]() mutable {
        return call_start(sender, pool, app, pipeline_id, std::move(runtime));
    };
    auto request = async::run_blocking(call.executor().blocking(), std::move(job));
    auto reply = co_await std::move(request);
    if (!reply) co_return reply_error(AudioError::stream(std::string(AUDIO_REQUEST_TASK_FAILED)).display());
    if (!*reply) co_return reply_audio_error(reply->error());
    if (!reply->value().ok()) co_return reply_audio_error(reply->value().error());
    log::info(COMMANDS_LOG_TARGET, "pipeline started");
    call.app.emit(PIPELINE_STATE_EVENT, pipeline_started_payload(pipeline_id));
    co_return reply_null();
}

awaitable<CommandOutcome> stop_pipeline(CommandCall& call) {
    log::info(COMMANDS_LOG_TARGET, "stopping pipeline");
    AudioResult result = co_await send_audio_request_result(call.state(), call.executor().blocking(), [](auto reply) {
        return AudioCommand{AudioCommand::Stop{std::move(reply)}};
    });
    if (!result.ok()) co_return reply_audio_error(result.error());
    log::info(COMMANDS_LOG_TARGET, "pipeline stopped");
    call.app.emit(PIPELINE_STATE_EVENT, pipeline_stopped_payload());
    co_return reply_null();
}

awaitable<CommandOutcome> reconcile_pipeline(CommandCall& call) {
    GraphSpec& graph = call.args.get<GraphSpec>("graph");
    log::info(COMMANDS_LOG_TARGET, "reconciling pipeline", {log::field("nodes", graph.nodes.size())});
    auto make = [app = call.app, graph = std::move(graph)](auto reply) mutable {
        return AudioCommand{AudioCommand::Reconcile{app, std::move(graph), std::move(reply)}};
    };
    auto request = send_audio_request_result(call.state(), call.executor().blocking(), std::move(make));
    AudioResult result = co_await std::move(request);
    co_return reply_result(result);
}

}  // namespace

void register_lifecycle_commands(CommandBodies& bodies) {
    bodies.set("start_pipeline", AsyncBody(start_pipeline));
    bodies.set("stop_pipeline", AsyncBody(stop_pipeline));
    bodies.set("reconcile_pipeline", AsyncBody(reconcile_pipeline));
}

}  // namespace tessel::commands
