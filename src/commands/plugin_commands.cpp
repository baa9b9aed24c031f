// The plug-in node's commands: the scan for the plug-in picker, and the status, parameters and state of a node's
// live instance. Each does its plug-in work in one job on the blocking pool, because instance operations wait
// for the event-loop thread, which must stay free to run them.
#include "async/run_blocking.h"
#include "commands/command_bodies.h"
#include "core/log.h"
#include "plugins/plugin_registry.h"

namespace tessel::commands {

namespace {

using boost::asio::awaitable;
using nlohmann::ordered_json;

PluginRegistry* plugins_of(CommandCall& call) { return &call.env.plugins; }

template <typename T>
ordered_json json_list(const std::vector<T>& items) {
    ordered_json out = ordered_json::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

void log_task_failure(std::string_view message, const std::string& node_id) {
    log::error(COMMANDS_LOG_TARGET, message, {log::field("node_id", node_id)});
}

awaitable<CommandOutcome> scan_plugins(CommandCall& call) {
    auto job = [plugins = plugins_of(call)] { return plugins->scan_all_plugins(); };
    auto request = async::run_blocking(call.executor().blocking(), std::move(job));
    auto found = co_await std::move(request);
    if (!found) co_return reply_error("plugin scan task failed");
    co_return json_list(*found);
}

// Runs `ask` on the node's instance backend in a job; `fallback` when the node has none, the backend declines,
// or the job ends abnormally (then `failure` is logged).
template <typename Ask, typename Reply>
awaitable<CommandOutcome> ask_instance(CommandCall& call, std::string_view failure, Ask ask, Reply reply,
                                       ordered_json fallback) {
    const std::string node_id = call.args.text("nodeId");
    auto job = [plugins = plugins_of(call), node_id, ask] {
        PluginInstanceBackend* backend = plugins->plugin_backend_for(node_id);
        using Answer = decltype(ask(*backend, node_id));
        return backend == nullptr ? Answer{} : ask(*backend, node_id);
    };
    auto request = async::run_blocking(call.executor().blocking(), std::move(job));
    auto answer = co_await std::move(request);
    if (!answer) {
        log_task_failure(failure, node_id);
        co_return fallback;
    }
    co_return reply(*answer, std::move(fallback));
}

awaitable<CommandOutcome> plugin_status(CommandCall& call) {
    return ask_instance(
        call, "plugin_status task failed",
        [](PluginInstanceBackend& backend, const std::string& node) { return backend.instance_status(node); },
        [](const std::optional<PluginStatus>& status, ordered_json fallback) {
            return status ? to_json(*status) : fallback;
        },
        to_json(PluginStatus{}));
}

awaitable<CommandOutcome> get_plugin_params(CommandCall& call) {
    return ask_instance(
        call, "get_plugin_params task failed",
        [](PluginInstanceBackend& backend, const std::string& node) { return backend.instance_params(node); },
        [](const std::vector<PluginParamInfo>& params, ordered_json) { return json_list(params); },
        ordered_json::array());
}

awaitable<CommandOutcome> get_plugin_state(CommandCall& call) {
    return ask_instance(
        call, "get_plugin_state task failed",
        [](PluginInstanceBackend& backend, const std::string& node) { return backend.save_state(node); },
        [](const std::optional<std::string>& state, ordered_json) { return state ? ordered_json(*state) : ordered_json(); },
        ordered_json());
}

}  // namespace

void register_plugin_commands(CommandBodies& bodies) {
    bodies.set("scan_plugins", AsyncBody(scan_plugins));
    bodies.set("plugin_status", AsyncBody(plugin_status));
    bodies.set("get_plugin_params", AsyncBody(get_plugin_params));
    bodies.set("get_plugin_state", AsyncBody(get_plugin_state));
}

}  // namespace tessel::commands
