// The running-pipeline controls: five setters (effect parameters, file seek/loop/pause, input volume) and three
// queries (running, active id, output latency), each one request over the audio-thread bridge. Nothing is logged
// or emitted; no pipeline or an unknown node is a success that changes nothing.
#include "commands/audio_bridge.h"
#include "commands/command_bodies.h"
#include "graph/effect_update.h"

namespace tessel::commands {

namespace {

using boost::asio::awaitable;

template <typename Make>
awaitable<CommandOutcome> setter(CommandCall& call, Make make) {
    // Built before it is awaited: no temporary with a destructor lives across the suspension (g++ 12 can destroy such
    // a temporary twice).
    auto request = send_audio_request_result(call.state(), call.executor().blocking(), std::move(make));
    co_return reply_result(co_await std::move(request));
}

awaitable<CommandOutcome> update_effect(CommandCall& call) {
    // The partial node data is read into its typed form here; the audio thread applies what fits the node.
    return setter(call, [node = call.args.text("nodeId"),
                         update = read_effect_update(call.args.get<nlohmann::json>("data"))](auto reply) mutable {
        return AudioCommand{AudioCommand::UpdateEffect{std::move(node), std::move(update), std::move(reply)}};
    });
}

awaitable<CommandOutcome> seek_audio_file(CommandCall& call) {
    return setter(call, [node = call.args.text("nodeId"), frame = call.args.get<std::int64_t>("frame")](auto reply) mutable {
        return AudioCommand{AudioCommand::SeekAudioFile{std::move(node), frame, std::move(reply)}};
    });
}

awaitable<CommandOutcome> set_audio_file_loop(CommandCall& call) {
    return setter(call, [node = call.args.text("nodeId"), enabled = call.args.boolean("enabled")](auto reply) mutable {
        return AudioCommand{AudioCommand::SetAudioFileLoop{std::move(node), enabled, std::move(reply)}};
    });
}

awaitable<CommandOutcome> set_audio_file_paused(CommandCall& call) {
    return setter(call, [node = call.args.text("nodeId"), paused = call.args.boolean("paused")](auto reply) mutable {
        return AudioCommand{AudioCommand::SetAudioFilePaused{std::move(node), paused, std::move(reply)}};
    });
}

awaitable<CommandOutcome> set_input_volume(CommandCall& call) {
    return setter(call, [node = call.args.text("nodeId"), scalar = call.args.get<float>("scalar")](auto reply) mutable {
        return AudioCommand{AudioCommand::SetInputVolume{std::move(node), scalar, std::move(reply)}};
    });
}

awaitable<CommandOutcome> is_pipeline_running(CommandCall& call) {
    auto reply = co_await send_audio_request<bool>(call.state(), call.executor().blocking(), [](auto reply) {
        return AudioCommand{AudioCommand::IsRunning{std::move(reply)}};
    });
    if (!reply) co_return reply_audio_error(reply.error());
    co_return nlohmann::ordered_json(*reply);
}

awaitable<CommandOutcome> active_pipeline_id(CommandCall& call) {
    auto reply = co_await send_audio_request<std::optional<std::string>>(
        call.state(), call.executor().blocking(),
        [](auto reply) { return AudioCommand{AudioCommand::ActivePipelineId{std::move(reply)}}; });
    if (!reply) co_return reply_audio_error(reply.error());
    if (!reply->has_value()) co_return reply_null();
    co_return nlohmann::ordered_json(**reply);
}

awaitable<CommandOutcome> output_latency_ms(CommandCall& call) {
    auto reply = co_await send_audio_request<std::uint32_t>(call.state(), call.executor().blocking(), [](auto reply) {
        return AudioCommand{AudioCommand::OutputLatencyMs{std::move(reply)}};
    });
    if (!reply) co_return reply_audio_error(reply.error());
    co_return nlohmann::ordered_json(*reply);
}

}  // namespace

void register_control_commands(CommandBodies& bodies) {
    bodies.set("update_effect", AsyncBody(update_effect));
    bodies.set("seek_audio_file", AsyncBody(seek_audio_file));
    bodies.set("set_audio_file_loop", AsyncBody(set_audio_file_loop));
    bodies.set("set_audio_file_paused", AsyncBody(set_audio_file_paused));
    bodies.set("set_input_volume", AsyncBody(set_input_volume));
    bodies.set("is_pipeline_running", AsyncBody(is_pipeline_running));
    bodies.set("active_pipeline_id", AsyncBody(active_pipeline_id));
    bodies.set("output_latency_ms", AsyncBody(output_latency_ms));
}

}  // namespace tessel::commands
