// The WebRTC room commands: host a room under a new code, join one by its code, and whether dashboard input is
// available. A new room on a node first ends the node's earlier one (its task aborted, its peers told goodbye and
// closed), so no peer of an old room stays connected unseen.
#include "account/dashboard_input.h"
#include "commands/command_bodies.h"
#include "rtc/session/webrtc_runtime.h"
#include "rtc/signaling/guest_signaling.h"
#include "rtc/signaling/host_signaling.h"
#include "rtc/signaling/room_code.h"
#include "rtc/signaling/room_task.h"
#include "rtc/signaling/signaling_url.h"

namespace tessel::commands {

namespace {

using boost::asio::awaitable;
using nlohmann::ordered_json;

constexpr std::string_view NOT_ENABLED = "Qova Meridian dashboard input is not enabled for this environment or account.";

AudioError no_signaling() { return AudioError::stream("signaling: no WebRTC stack in this run"); }

OpusApplication opus_application(CommandCall& call) { return call.args.get<OpusApplication>("opusApplication"); }

// The node's session with its earlier room ended, then given the new phase and code.
awaitable<std::shared_ptr<rtc::WebRtcSession>> fresh_room(rtc::WebRtcRuntime& runtime, CommandCall& call,
                                                           rtc::RoomPhase phase, std::optional<std::string> code) {
    auto session = runtime.sessions.get_or_create_session(
        call.args.text("nodeId"), call.args.get<std::uint32_t>("opusBitrate"), opus_application(call));
    co_await session->leave(*runtime.clock);
    session->room.begin(phase, std::move(code));
    co_return session;
}

awaitable<CommandOutcome> webrtc_create_room(CommandCall& call) {
    auto runtime = call.env.webrtc;
    if (!runtime || !runtime->factory || !runtime->signaling.connector) co_return reply_audio_error(no_signaling());
    const std::string password_hash = call.args.text("passwordHash");
    // The hash goes into the signalling URL: only its own form is taken.
    if (!rtc::is_valid_password_hash(password_hash))
        co_return reply_audio_error(
            AudioError::stream("password hash must be empty or 64 lower-case hexadecimal digits"));
    rtc::IceSource ice = rtc::default_ice_servers();
    const bool dashboard = call.args.get<WebRtcProfile>("profile") == WebRtcProfile::DashboardInput;
    if (dashboard) {
        auto manager = call.env.auth_manager;
        if (!manager) co_return reply_audio_error(AudioError::stream("Sign in to create a Qova Meridian dashboard input room."));
        auto enabled = co_await account::fetch_remote_input_status(manager);
        if (!enabled) co_return reply_audio_error(enabled.error());
        if (!*enabled) co_return reply_audio_error(AudioError::validation(std::string(NOT_ENABLED)));
        auto fetched = co_await account::fetch_remote_input_ice(manager);
        if (!fetched) co_return reply_audio_error(fetched.error());
        ice = rtc::DashboardIce{std::move(fetched->ice_servers), std::int64_t(fetched->refresh_at_ms),
                                std::int64_t(fetched->expires_at_ms), manager};
    }
    auto code = rtc::generate_room_code();
    if (code.empty()) co_return reply_audio_error(AudioError::stream("could not make a room code"));
    auto session = co_await fresh_room(*runtime, call, rtc::RoomPhase::Hosting, code);
    session->identity->set_profile(dashboard ? WebRtcProfile::DashboardInput : WebRtcProfile::Collaborator);
    rtc::HostRoom room{session->node_id, code, password_hash, std::move(ice), session->opus_bitrate,
                       session->opus_application};
    // The task owns the WebRTC side it works in: leaving at exit is bounded, and the task may outlast it.
    auto task = rtc::RoomTask::spawn(runtime->executor, [runtime, room = std::move(room)]() mutable {
        return rtc::run_host_signaling(*runtime, std::move(room));
    });
    session->room.set_task(std::move(task));
    co_return ordered_json(code);
}

awaitable<CommandOutcome> webrtc_join_room(CommandCall& call) {
    auto runtime = call.env.webrtc;
    if (!runtime || !runtime->factory || !runtime->signaling.connector) co_return reply_audio_error(no_signaling());
    auto session = co_await fresh_room(*runtime, call, rtc::RoomPhase::Joining, std::nullopt);
    // A joining node is a collaborator: dashboard input (one channel, pcm-i16) is a hosted room's profile only.
    session->identity->set_profile(WebRtcProfile::Collaborator);
    rtc::GuestJoin join{session->node_id, call.args.text("roomCode"), call.args.text("passwordHash"),
                        session->opus_bitrate, session->opus_application};
    // A code or hash outside their forms fails the join as the service's refusals do: on "audio://webrtc_error".
    auto task = rtc::RoomTask::spawn(runtime->executor, [runtime, join = std::move(join)]() mutable {
        return rtc::run_guest_join(*runtime, std::move(join));
    });
    session->room.set_task(std::move(task));
    co_return reply_null();
}

awaitable<CommandOutcome> webrtc_remote_input_status(CommandCall& call) {
    auto manager = call.env.auth_manager;
    if (!manager) co_return reply_audio_error(AudioError::stream("Sign in to check Qova Meridian dashboard input availability."));
    auto enabled = co_await account::fetch_remote_input_status(manager);
    if (!enabled) co_return reply_audio_error(enabled.error());
    if (*enabled) co_return ordered_json{{"enabled", true}, {"reason", nullptr}};
    co_return ordered_json{{"enabled", false}, {"reason", "Not enabled for this environment or account."}};
}

}  // namespace

void register_webrtc_room_commands(CommandBodies& bodies) {
    bodies.set("webrtc_create_room", AsyncBody(webrtc_create_room));
    bodies.set("webrtc_join_room", AsyncBody(webrtc_join_room));
    bodies.set("webrtc_remote_input_status", AsyncBody(webrtc_remote_input_status));
}

}  // namespace tessel::commands
