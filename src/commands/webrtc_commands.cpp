// The WebRTC peer commands: the manual offer, answer and completion, a node's identity, session state, peer figures
// (pings, statistics, buffered depth), mute, disconnect and leave. The figures and the mute run on the event loop and never wait for a peer list that
// another task holds. In a run without WebRTC every node answers as a node without a session.
#include "commands/command_bodies.h"
#include "rtc/session/manual_handshake.h"
#include "rtc/session/session_state_json.h"
#include "rtc/session/webrtc_runtime.h"
#include "streams/incoming_stream_registry.h"

namespace tessel::commands {

namespace {

using boost::asio::awaitable;
using nlohmann::ordered_json;

// Null both when the run has no WebRTC and when the node has no session, so callers treat the two
// alike. It never creates a session. The shared pointer keeps the session alive while a command is
// suspended in a co_await, even if the node's entry goes away meanwhile.
std::shared_ptr<rtc::WebRtcSession> find_session(CommandCall& call) {
    return call.env.webrtc ? call.env.webrtc->sessions.find(call.args.text("nodeId")) : nullptr;
}

// A validation error, so its display text for node n1 reads "invalid graph: no session for n1".
AudioError no_session(CommandCall& call) { return AudioError::validation("no session for " + call.args.text("nodeId")); }

CommandOutcome webrtc_buffer_ms(CommandCall& call) {
    auto session = find_session(call);
    if (!session) return ordered_json(0);
    const auto depth = session->streams->stream_buffer_depth();
    // A depth of 960 answers 20. No depth answers 0, as a missing session does, so 0 does not tell
    // the caller whether a session exists.
    return ordered_json(depth ? *depth / 48 : 0);
}

CommandOutcome webrtc_peer_stats(CommandCall& call) {
    auto session = find_session(call);
    return session ? rtc::peer_stats_json(session->peer_figures()) : ordered_json::object();
}

CommandOutcome webrtc_peer_pings(CommandCall& call) {
    auto session = find_session(call);
    return session ? rtc::peer_pings_json(session->peer_figures()) : ordered_json::object();
}

// A mute that did not happen is an error (no session, no such peer, or the peer list busy for a moment), never a
// silent success: the page keeps its switch as it was and may try again.
CommandOutcome webrtc_set_peer_muted(CommandCall& call) {
    auto session = find_session(call);
    if (!session) return reply_audio_error(no_session(call));
    auto muted = session->set_peer_muted(call.args.text("peerId"), call.args.boolean("muted"));
    if (!muted) return reply_audio_error(muted.error());
    return reply_null();
}

awaitable<CommandOutcome> webrtc_session_state(CommandCall& call) {
    auto session = find_session(call);
    // A default state goes through the same to_json, so the caller reads one shape with or without
    // a session.
    if (!session) co_return rtc::to_json(rtc::SessionState{});
    co_return rtc::to_json(co_await session->state());
}

// Creates the node's session when there is none, unlike the commands that go through find_session,
// so an identity can be set before any offer or room. Without WebRTC it answers null and the
// identity is kept nowhere.
awaitable<CommandOutcome> webrtc_set_identity(CommandCall& call) {
    if (!call.env.webrtc) co_return reply_null();
    auto session = call.env.webrtc->sessions.get_or_create_session(call.args.text("nodeId"),
                                                                   call.args.get<std::uint32_t>("opusBitrate"),
                                                                   call.args.get<OpusApplication>("opusApplication"));
    session->identity->set(call.args.text("name"), call.args.get<std::uint32_t>("channels"),
                           call.args.get<NetCodec>("codec"), call.args.get<WebRtcProfile>("profile"));
    co_return reply_null();
}

// For the three handshake commands, which cannot do their work without a peer connection and so
// report an error instead of an empty answer.
AudioError no_stack() { return AudioError::stream("new peer connection: no WebRTC stack in this run"); }

OpusApplication opus_application_of(CommandCall& call) { return call.args.get<OpusApplication>("opusApplication"); }

awaitable<CommandOutcome> webrtc_create_offer(CommandCall& call) {
    if (!call.env.webrtc) co_return reply_audio_error(no_stack());
    auto made = co_await rtc::create_offer_code(*call.env.webrtc, call.args.text("nodeId"),
                                                call.args.get<std::uint32_t>("opusBitrate"), opus_application_of(call));
    if (!made) co_return reply_audio_error(made.error());
    // Both handshake replies use the key peerId, but here it holds the connection id and in
    // webrtc_accept_offer the guest's peer id.
    co_return ordered_json{{"peerId", made->connection_id}, {"offerCode", made->code}};
}

awaitable<CommandOutcome> webrtc_accept_offer(CommandCall& call) {
    if (!call.env.webrtc) co_return reply_audio_error(no_stack());
    auto made = co_await rtc::accept_offer_code(*call.env.webrtc, call.args.text("nodeId"), call.args.text("offerCode"),
                                                call.args.get<std::uint32_t>("opusBitrate"), opus_application_of(call));
    if (!made) co_return reply_audio_error(made.error());
    co_return ordered_json{{"answerCode", made->code}, {"peerId", made->guest_peer_id}};
}

// Last step of the manual handshake: the offer code from webrtc_create_offer goes to the other
// side, whose webrtc_accept_offer makes the answer code taken here. Bitrate and application are
// not read again, as they came with the offer.
awaitable<CommandOutcome> webrtc_complete_handshake(CommandCall& call) {
    if (!call.env.webrtc) co_return reply_audio_error(no_stack());
    auto done = co_await rtc::complete_answer_code(*call.env.webrtc, call.args.text("nodeId"),
                                                   call.args.text("answerCode"));
    if (!done) co_return reply_audio_error(done.error());
    co_return reply_null();
}

awaitable<CommandOutcome> webrtc_leave_room(CommandCall& call) {
    // A found session means env.webrtc is set, so its clock is read without a further test.
    // Leaving without a session is a success, so the command can be repeated.
    if (auto session = find_session(call)) co_await session->leave(*call.env.webrtc->clock);
    co_return reply_null();
}

awaitable<CommandOutcome> webrtc_disconnect_peer(CommandCall& call) {
    auto session = find_session(call);
    if (!session) co_return reply_audio_error(no_session(call));
    // Removal comes first because it hands over the connection to close. An unknown peer, or one
    // without a connection, leaves nothing to close and still answers null, while a missing
    // session is an error.
    if (auto removed = co_await session->remove_peer(call.args.text("peerId")); removed && removed->connection)
        co_await removed->connection->close();
    co_return reply_null();
}

}  // namespace

void register_webrtc_commands(CommandBodies& bodies) {
    bodies.set("webrtc_buffer_ms", SyncBody(webrtc_buffer_ms));
    bodies.set("webrtc_peer_stats", SyncBody(webrtc_peer_stats));
    bodies.set("webrtc_peer_pings", SyncBody(webrtc_peer_pings));
    bodies.set("webrtc_set_peer_muted", SyncBody(webrtc_set_peer_muted));
    bodies.set("webrtc_session_state", AsyncBody(webrtc_session_state));
    bodies.set("webrtc_set_identity", AsyncBody(webrtc_set_identity));
    bodies.set("webrtc_create_offer", AsyncBody(webrtc_create_offer));
    bodies.set("webrtc_accept_offer", AsyncBody(webrtc_accept_offer));
    bodies.set("webrtc_complete_handshake", AsyncBody(webrtc_complete_handshake));
    bodies.set("webrtc_leave_room", AsyncBody(webrtc_leave_room));
    bodies.set("webrtc_disconnect_peer", AsyncBody(webrtc_disconnect_peer));
}

}  // namespace tessel::commands
