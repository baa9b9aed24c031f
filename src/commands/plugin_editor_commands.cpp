// The plug-in editor commands: open_plugin_editor and close_plugin_editor. Each does its window work in one job
// on the blocking pool, which waits for the plug-in main loop; the editor windows come from the environment.
#include "async/run_blocking.h"
#include "commands/command_bodies.h"
#include "core/log.h"
#include "plugins/editor_windows.h"

namespace tessel::commands {

namespace {

using boost::asio::awaitable;

// Two failures stay apart: a job that ended abnormally leaves `opened` empty, while a window that
// could not be opened arrives as the inner error, which is logged and sent back as its text.
awaitable<CommandOutcome> open_plugin_editor(CommandCall& call) {
    PluginEditorWindowService* editors = call.env.plugin_editors;
    if (!editors) co_return reply_error(not_available_text(call.spec.name));
    const std::string node_id = call.args.text("nodeId");
    // The job holds its own copies of the node id and title because it runs on a pool thread;
    // `node_id` is also still needed here after the wait, for the error texts.
    auto job = [editors, node_id, title = call.args.text("title")] {
        return editors->open_plugin_editor_window(node_id, title);
    };
    auto request = async::run_blocking(call.executor().blocking(), std::move(job));
    auto opened = co_await std::move(request);
    if (!opened) co_return reply_error("editor task for " + node_id + " failed");
    if (!*opened) {
        log::error(COMMANDS_LOG_TARGET, "open_plugin_editor failed",
                   {log::field("node_id", node_id), log::field("error", opened->error())});
        co_return reply_error(opened->error());
    }
    co_return reply_null();
}

// A null reply means only that the close call ran to its end; whether a window was open is not
// reported.
awaitable<CommandOutcome> close_plugin_editor(CommandCall& call) {
    PluginEditorWindowService* editors = call.env.plugin_editors;
    if (!editors) co_return reply_error(not_available_text(call.spec.name));
    const std::string node_id = call.args.text("nodeId");
    auto job = [editors, node_id] {
        editors->close_plugin_editor_window(node_id);
        // Gives the job a result to hand back; its value is not read, only whether there is one.
        return true;
    };
    auto request = async::run_blocking(call.executor().blocking(), std::move(job));
    auto closed = co_await std::move(request);
    if (!closed) co_return reply_error("editor task for " + node_id + " failed");
    co_return reply_null();
}

}  // namespace

// Both bodies are coroutines that suspend while their job runs, hence AsyncBody.
void register_plugin_editor_commands(CommandBodies& bodies) {
    bodies.set("open_plugin_editor", AsyncBody(open_plugin_editor));
    bodies.set("close_plugin_editor", AsyncBody(close_plugin_editor));
}

}  // namespace tessel::commands
