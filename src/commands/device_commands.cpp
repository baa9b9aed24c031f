// The device and system commands: device lists and formats, device volume (read, set, watch), the capture
// permission, applications playing audio and their icons, path_exists and play_cue. All but play_cue run on the
// event loop; play_cue plays on the blocking pool.
#include <sys/stat.h>

#include "async/run_blocking.h"
#include "commands/command_bodies.h"
#include "core/log.h"
#include "io/cue/cue_player.h"
#include "io/device/find_device.h"

namespace tessel::commands {

namespace {

using boost::asio::awaitable;
using nlohmann::ordered_json;

// Each body here reads its decoded arguments from the CommandCall, asks the audio host or a
// registry in call.env to do the work, and turns the result into a JSON reply or an error reply.
// The dispatcher has decoded the arguments before a body starts, so bodies ask for them by key
// without testing that they are present; the key and type used must match the command's
// declaration. register_device_commands ties the bodies to their command names.
AudioHost& host_of(CommandCall& call) { return call.env.host; }

// Shared by the input and output listings: kind selects the devices, while message only changes
// the log line.
CommandOutcome list_devices(CommandCall& call, DeviceKind kind, std::string_view message) {
    auto devices = list_audio_devices(host_of(call), kind);
    if (!devices) return reply_audio_error(devices.error());
    // Starting from an array makes the reply [] when there are no devices; a default-constructed
    // value would be written as null.
    ordered_json out = ordered_json::array();
    for (const auto& device : *devices) out.push_back(to_json(device));
    log::info(COMMANDS_LOG_TARGET, message, {log::field("count", devices->size())});
    return out;
}

CommandOutcome list_input_devices(CommandCall& call) { return list_devices(call, DeviceKind::Input, "input devices listed"); }
CommandOutcome list_output_devices(CommandCall& call) { return list_devices(call, DeviceKind::Output, "output devices listed"); }

CommandOutcome device_info(CommandCall& call) {
    const auto kind = call.args.get<DeviceKind>("kind");
    const std::string& name = call.args.text("name");
    // Two steps that can each fail: the name is resolved to a device first, and only a device that
    // was found is asked for its default configuration. The first failure is the answer.
    auto device = find_device(host_of(call), kind, name);
    if (!device) return reply_audio_error(device.error());
    auto config = default_device_config(host_of(call), *device, name);
    if (!config) return reply_audio_error(config.error());
    return to_json(DeviceFormat{config->config.sample_rate, config->config.channels});
}

CommandOutcome get_device_volume_body(CommandCall& call) {
    auto volume = get_device_volume(host_of(call), call.args.get<DeviceKind>("kind"), call.args.text("name"));
    // A volume that cannot be read is answered with null and not with an error, so the caller has
    // to expect null in place of the volume object.
    if (!volume) return reply_null();
    return to_json(*volume);
}

CommandOutcome set_device_volume_body(CommandCall& call) {
    const auto kind = call.args.get<DeviceKind>("kind");
    const std::string& name = call.args.text("name");
    // The setter reports only success or failure, so every refusal gets the same text below,
    // whatever its cause.
    if (set_device_volume(host_of(call), kind, name, call.args.get<float>("scalar"))) return reply_null();
    return reply_audio_error(
        AudioError::device("device " + name + " has no settable " + std::string(device_kind_debug(kind)) + " volume"));
}

CommandOutcome watch_device_volume_body(CommandCall& call) {
    // The watch is given the calling app as well as the kind and name; unwatching passes only the
    // kind and name.
    auto watched = call.env.volume_watches.watch(call.app, call.args.get<DeviceKind>("kind"), call.args.text("name"));
    if (!watched) return reply_audio_error(watched.error());
    return reply_null();
}

CommandOutcome unwatch_device_volume_body(CommandCall& call) {
    // The reply is null whatever was being watched, so the caller learns nothing about whether a
    // watch ended.
    call.env.volume_watches.unwatch(call.args.get<DeviceKind>("kind"), call.args.text("name"));
    return reply_null();
}

CommandOutcome check_capture_permission_body(CommandCall&) {
    const CapturePermission permission = check_capture_permission();
    // The record's debug form; this platform always answers kind "none", state "unknown".
    log::info(COMMANDS_LOG_TARGET, "capture permission checked",
              {log::display("state", "CapturePermission { kind: None, state: Unknown }")});
    // The reply is built from the permission itself, while the logged state above is a fixed text.
    // If check_capture_permission starts to return other values, that text has to change with it.
    return to_json(permission);
}

CommandOutcome list_audio_applications(CommandCall& call) {
    auto applications = call.env.applications.enumerate(host_of(call));
    if (!applications) return reply_audio_error(applications.error());
    ordered_json out = ordered_json::array();
    for (const auto& application : *applications) out.push_back(to_json(application));
    log::info(COMMANDS_LOG_TARGET, "audio applications listed", {log::field("count", applications->size())});
    return out;
}

CommandOutcome get_app_icons(CommandCall& call) {
    const auto& ids = call.args.get<std::vector<std::string>>("bundleIds");
    log::info(COMMANDS_LOG_TARGET, "loading app icons", {log::field("count", ids.size())});
    const auto icons = call.env.applications.collect_icons(host_of(call), ids);
    ordered_json out = ordered_json::object();
    // Icons are keyed by id, and an id without an entry in icons is absent from the reply. Three
    // ids with two icons found give an object of two keys, logged as count 3 and loaded 2.
    for (const auto& [id, icon] : icons) out[id] = icon;
    log::info(COMMANDS_LOG_TARGET, "app icons loaded", {log::field("loaded", icons.size())});
    return out;
}

CommandOutcome path_exists(CommandCall& call) {
    const std::string& path = call.args.text("path");
    // Filled only because stat needs somewhere to write; the answer rests on its return code. A
    // directory therefore counts as existing, and any stat failure, such as a parent directory
    // that may not be searched, reads as false.
    struct stat info{};
    // Links followed; a path with a NUL byte cannot name a file.
    const bool exists = path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0;
    return ordered_json(exists);
}

// The job copies the device id, flags and gain out of the call, so the pool thread shares only the
// host with this coroutine. The call is taken by reference and must outlive the suspension; the
// dispatcher keeps it in the frame of the task that awaits this body.
awaitable<CommandOutcome> play_cue(CommandCall& call) {
    // The host lives for the whole run, past the blocking pool's last job.
    auto job = [&host = call.env.host, device = call.args.text("deviceId"), muted = call.args.boolean("muted"),
                gain = call.args.get<float>("gain"), beep = call.args.boolean("beep")]() -> Expected<void, AudioError> {
        return play_cue_sound(host, device, muted, gain, beep);
    };
    auto request = async::run_blocking(call.executor().blocking(), std::move(job));
    auto played = co_await std::move(request);
    // Two results are nested. The outer one tells whether the job came back with a result at all,
    // and must be tested before the inner one, which is the outcome of playing the sound, is read.
    if (!played) co_return reply_audio_error(AudioError::stream("cue task failed"));
    if (!*played) co_return reply_audio_error(played->error());
    co_return reply_null();
}

}  // namespace

// Each name must be spelled as in the command catalogue, and the wrapper must agree with the
// command's form there: the dispatcher asks for a SyncBody when the form is Sync and for an
// AsyncBody otherwise. If it gets no body, the call is answered with the not-available text.
void register_device_commands(CommandBodies& bodies) {
    bodies.set("list_input_devices", SyncBody(list_input_devices));
    bodies.set("list_output_devices", SyncBody(list_output_devices));
    bodies.set("device_info", SyncBody(device_info));
    bodies.set("get_device_volume", SyncBody(get_device_volume_body));
    bodies.set("set_device_volume", SyncBody(set_device_volume_body));
    bodies.set("watch_device_volume", SyncBody(watch_device_volume_body));
    bodies.set("unwatch_device_volume", SyncBody(unwatch_device_volume_body));
    bodies.set("check_capture_permission", SyncBody(check_capture_permission_body));
    bodies.set("list_audio_applications", SyncBody(list_audio_applications));
    bodies.set("get_app_icons", SyncBody(get_app_icons));
    bodies.set("path_exists", SyncBody(path_exists));
    bodies.set("play_cue", AsyncBody(play_cue));
}

}  // namespace tessel::commands
