// virtual_driver_status, install_virtual_driver, uninstall_virtual_driver and apply_virtual_devices over the
// platform's virtual-device backend. Applying stops the running pipeline first (announced with "audio://state"
// stopped) - but only on a platform that supports virtual devices, so a refusal never stops anything.
#include "commands/audio_bridge.h"
#include "commands/command_bodies.h"
#include "commands/pipeline_state_event.h"
#include "io/device/virtual_device_backend.h"
#include "core/log.h"

namespace tessel::commands {

namespace {

using boost::asio::awaitable;

VirtualDeviceBackend& backend_of(CommandCall& call) { return call.env.virtual_devices; }

CommandOutcome virtual_driver_status(CommandCall& call) { return to_json(backend_of(call).status()); }

CommandOutcome install_virtual_driver(CommandCall& call) {
    auto installed = backend_of(call).install();
    if (!installed) return reply_error(installed.error());
    return reply_null();
}

CommandOutcome uninstall_virtual_driver(CommandCall& call) {
    backend_of(call).uninstall();
    return reply_null();
}

// Stops the pipeline, announces it, then applies the list on the blocking executor, each step
// waiting for the one before. No step is undone: when applying fails, the pipeline stays stopped
// and this command does not start it again.
awaitable<CommandOutcome> apply_virtual_devices(CommandCall& call) {
    // A reference into the call's own arguments, emptied by the move into the job below, so the
    // count is logged before that.
    auto& devices = call.args.get<std::vector<VirtualDeviceConfig>>("devices");
    log::info(COMMANDS_LOG_TARGET, "applying virtual devices", {log::field("count", devices.size())});
    VirtualDeviceBackend& backend = backend_of(call);
    if (!backend.supported()) co_return reply_error(std::string(VIRTUAL_DEVICES_UNSUPPORTED));
    AudioResult stopped = co_await send_audio_request_result(call.state(), call.executor().blocking(), [](auto reply) {
        return AudioCommand{AudioCommand::Stop{std::move(reply)}};
    });
    if (!stopped.ok()) co_return reply_audio_error(stopped.error());
    // Sent before the devices are applied, so the front-end learns of the stop even when applying
    // then fails.
    call.app.emit(PIPELINE_STATE_EVENT, pipeline_stopped_payload());
    // The job owns the list but only refers to the backend, which must outlive it.
    auto job = [&backend, devices = std::move(devices)] { return backend.apply(devices); };
    auto request = async::run_blocking(call.executor().blocking(), std::move(job));
    auto applied = co_await std::move(request);
    // Two layers can fail: the outer result is empty when the task gave no outcome, the inner one
    // carries the backend's own error.
    if (!applied) co_return reply_error("virtual device task failed");
    if (!*applied) co_return reply_error(applied->error());
    co_return reply_null();
}

}  // namespace

void register_virtual_device_commands(CommandBodies& bodies) {
    bodies.set("virtual_driver_status", SyncBody(virtual_driver_status));
    bodies.set("install_virtual_driver", SyncBody(install_virtual_driver));
    bodies.set("uninstall_virtual_driver", SyncBody(uninstall_virtual_driver));
    bodies.set("apply_virtual_devices", AsyncBody(apply_virtual_devices));
}

}  // namespace tessel::commands
