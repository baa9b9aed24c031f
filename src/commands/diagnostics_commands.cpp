// The log ring and crash commands: get_logs, clear_logs, take_crash_reports and debug_panic (which makes the
// event-loop thread panic on purpose to exercise the crash path), and submit_debug_logs (debug_bundle.h).
#include "async/run_blocking.h"
#include "commands/command_bodies.h"
#include "commands/debug_bundle.h"
#include "core/crash_log.h"
#include "core/log.h"
#include "core/panic.h"

namespace tessel::commands {

namespace {

using nlohmann::ordered_json;

CommandOutcome get_logs(CommandCall&) {
    ordered_json out = ordered_json::array();
    for (const auto& entry : log::get_logs()) {
        ordered_json item = ordered_json::object();
        item["at"] = entry.at;
        item["level"] = log::level_name(entry.level);
        item["target"] = entry.target;
        item["message"] = entry.message;
        out.push_back(std::move(item));
    }
    return out;
}

CommandOutcome clear_logs(CommandCall&) {
    log::clear_logs();
    return reply_null();
}

CommandOutcome take_crash_reports_body(CommandCall&) {
    ordered_json out = ordered_json::array();
    if (const auto path = crash_log_path()) {
        for (const auto& record : take_crash_reports(*path)) out.push_back(to_ordered_json(record));
        // The kept descriptor named the file just collected and removed.
        reopen_crash_log();
    }
    return out;
}

CommandOutcome debug_panic(CommandCall& call) {
    const bool posted = call.executor().post_to_event_loop([] { panic("debug: intentional test panic"); });
    if (!posted) return reply_error("the event loop is not running");
    return reply_null();
}

// The upload waits on the network on the blocking pool, so other commands go on meanwhile.
boost::asio::awaitable<CommandOutcome> submit_debug_logs(CommandCall& call) {
    auto job = [payload = call.args.get<nlohmann::json>("payload"),
                settings = debug_upload_settings_from_environment()]() mutable {
        return submit_debug_bundle(std::move(payload), settings);
    };
    auto request = async::run_blocking(call.executor().blocking(), std::move(job));
    auto submitted = co_await std::move(request);
    if (!submitted) co_return reply_error("debug log submission failed");
    if (!*submitted) co_return reply_error(submitted->error());
    co_return std::move(submitted->value());
}

}  // namespace

void register_diagnostics_commands(CommandBodies& bodies) {
    bodies.set("get_logs", SyncBody(get_logs));
    bodies.set("clear_logs", SyncBody(clear_logs));
    bodies.set("take_crash_reports", SyncBody(take_crash_reports_body));
    bodies.set("debug_panic", SyncBody(debug_panic));
    bodies.set("submit_debug_logs", AsyncBody(submit_debug_logs));
}

}  // namespace tessel::commands
